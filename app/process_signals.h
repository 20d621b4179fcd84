// How the program meets the signals of its process: a request to end (a signal, the end of a Windows
// session) becomes a close of the main window, handled on the GUI thread like the user's own close; a
// file-size limit becomes a write error of the file that hit it.
#pragma once

class QWidget;

namespace pelcor {

// SIGTERM and SIGINT close `main_window` from its event loop (where the signal arrives is no place
// for anything but a note). On Windows the end of the session (WM_ENDSESSION) closes it before the
// message is answered, since the system may end the process right after. Needs the application
// object. Safe to call again for a new main window.
void CloseOnTerminateSignals(QWidget& main_window);

// A write past the process's file-size limit fails with EFBIG, which the log files report with the
// file's name, instead of ending the process with SIGXFSZ.
void IgnoreFileSizeSignal();

}  // namespace pelcor
