# The desktop program: the application in a WebKitGTK window (included when VX_GUI is on).
add_executable(velarix ${CMAKE_CURRENT_SOURCE_DIR}/velarix_gtk.cc)
target_link_libraries(velarix PRIVATE vx_program vx_shell_gtk)
