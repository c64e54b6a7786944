# The window benchmark drives the real main window: the window library (Qt Widgets with it) and
# the test hosts.
if(TARGET halvoran_ui)
  target_link_libraries(${name} PRIVATE halvoran_ui halvoran_ui_testing halvoran_testhosts)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
