// CFlashApp: start-up of the program: dialog colours, the main window, the command line.
#pragma once

#include "flashframe.h"
#include "serialwnd.h"

#include <memory>

class CFlashApp {
public:
    // The raw command line, before the toolkit takes out the options it knows: any argument at
    // all makes every run ignore the radio's replies and errors.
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

    // True when anything follows the program name.
    static bool HasCommandLineText(int argc, char** argv) { return argc > 1 && argv && argv[1]; }

private:
    bool m_commandLineText;
    // The one serial port; it outlives the window, which closes it when it goes.
    CSerialWndEx m_serialPort;
    std::unique_ptr<CFlashFrame> m_pMainWnd;
};
