# The map benchmark draws with halvoran-sweep's map code.
if(TARGET halvoran_sweep_map)
  target_link_libraries(${name} PRIVATE halvoran_sweep_map)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
