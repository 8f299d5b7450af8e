# FOTA_ARENA_PEAK_WRAP: the link options that route the engine allocator's
# three allocation routines through arena_peak.cpp. uint32_t is unsigned
# long (m) on the handset build and unsigned int (j) on the host.
if(FOTA_TARGET)
  set(u32 m)
else()
  set(u32 j)
endif()
set(FOTA_ARENA_PEAK_WRAP -Wl,--wrap=_Z12mal_allocate${u32} -Wl,--wrap=_Z21mal_allocate_from_end${u32}
    -Wl,--wrap=_Z16mal_allocate_sub${u32})
