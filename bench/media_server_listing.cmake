# Remote sources: a 10,000-item folder listed through media_server_list against the Jellyfin fake
# on loopback (50 pages), paired with one keep-alive curl process fetching the same page URLs.
if(TARGET zandrel_remote_sources AND TARGET velmora_fake_media_servers)
  add_executable(media_server_listing_bench media_server_listing_bench.cpp)
  velmora_warnings(media_server_listing_bench)
  target_link_libraries(media_server_listing_bench PRIVATE zandrel_remote_sources velmora_fake_media_servers
                                                           benchmark::benchmark)
endif()
