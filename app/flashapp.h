// CFlashApp: start-up of the program: dialog colours, the main window, the command line.
#pragma once

#include "flashframe.h"
#include "serialwnd.h"

#include <memory>
#include <string>
#include <vector>

class CFlashApp {
public:
    // The command line after the toolkit has taken out the options it knows. Only
    // --ignore-replies makes every run ignore the radio's replies and errors; anything else is
    // named on stderr with the usage line, and the program starts as usual.
    CFlashApp(int argc, char** argv);
    ~CFlashApp();

    CFlashApp(const CFlashApp&) = delete;
    CFlashApp& operator=(const CFlashApp&) = delete;

    // Needs the QApplication. FALSE when the main window could not be created.
    BOOL InitInstance();

    // Runs the event loop until the main window has closed, then destroys the window (which
    // writes the settings). Returns the loop's exit code.
    int Run();

    CFlashFrame* GetMainWnd() const { return m_pMainWnd.get(); }
    CSerialWndEx& SerialPort() { return m_serialPort; }

    struct CommandLine {
        bool ignoreReplies = false;
        std::vector<std::string> unknown;   // arguments the program does not take
    };
    static CommandLine ParseCommandLine(int argc, char** argv);
    // What --help prints: the usage line, the options and the exit codes.
    static const char* HelpText();

private:
    CommandLine m_commandLine;
    // The one serial port; it outlives the window, which closes it when it goes.
    CSerialWndEx m_serialPort;
    std::unique_ptr<CFlashFrame> m_pMainWnd;
};
