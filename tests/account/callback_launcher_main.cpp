// A launch of the application as the desktop starts it for a callback URL ("calmora %u"): hands
// the URL to the running instance and exits 0; exits 3 when no instance is running.
#include <QCoreApplication>

#include "account/single_instance.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const calmora::SingleInstance instance;
    return instance.handOver(QCoreApplication::arguments().mid(1)) ? 0 : 3;
}
