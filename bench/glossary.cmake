# Glossaries: a 512-term import through the store against raw SQLite running the same statements
# on the same file, the effective glossary of two full scopes, and the JSON document both ways.
if(TARGET zandrel_store)
  add_executable(glossary_bench glossary_bench.cpp)
  velmora_warnings(glossary_bench)
  target_link_libraries(glossary_bench PRIVATE zandrel_store PkgConfig::ZANDREL_SQLITE benchmark::benchmark)
endif()
