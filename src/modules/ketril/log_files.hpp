// Ketril's log files: the default paths, the main and controller log files,
// their writer threads, the one-time replay of the startup buffers, and stop().
#pragma once

namespace sensor::ketril {

void add_main_file_helpers();      // _formatter ... _replay_startup_buffer
void add_main_file_operations();   // set_log_path, get_log_path, enable_file_log
void add_controller_operations();  // _controller_formatter ... enable_controller_log
void add_stop();

}  // namespace sensor::ketril
