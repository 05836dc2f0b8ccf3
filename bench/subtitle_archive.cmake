# Subtitle downloads: a 14 MB GB18030 SubRip in gzip through extract_subtitle_archive against
# zlib's inflate and glibc's iconv of the same bytes.
if(TARGET zandrel_remote_sources)
  find_package(ZLIB REQUIRED)
  add_executable(subtitle_archive_bench subtitle_archive_bench.cpp)
  velmora_warnings(subtitle_archive_bench)
  target_link_libraries(subtitle_archive_bench PRIVATE zandrel_remote_sources velmora_zip_writer ZLIB::ZLIB benchmark::benchmark)
endif()
