# The settings benchmark reads and writes cache files through the settings library.
target_link_libraries(${name} PRIVATE halvoran_settings)
