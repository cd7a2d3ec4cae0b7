// Calmora: a tray application that removes background noise from the microphone.
#include "ui/panel/calmora_shell.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    calmora::CalmoraShell::prepareEnvironment();
    QApplication app(argc, argv);
    return calmora::CalmoraShell::run(app);
}
