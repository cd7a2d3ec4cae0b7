// Fuzzing harness: reading the update feed ("downloads/latest.json").
//
// Input: the feed's body as the website answers it. The body is read as the checker reads an
// answer, and the version it names is compared with the running version and with itself both
// ways, as the views' state is decided. Crashes, sanitizer reports, leaks and an order that is
// not strict (a version newer than itself, or two versions each newer than the other) are
// findings.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/update_checker.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using calmora::UpdateChecker;
    using calmora::fuzz::check;
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<QString> version = UpdateChecker::feedVersion(body);
    if (!version) return 0;
    const QString current = UpdateChecker::currentVersion();
    const bool newer = UpdateChecker::isNewer(*version, current);
    check(!(newer && UpdateChecker::isNewer(current, *version)), "newer both ways");
    check(!UpdateChecker::isNewer(*version, *version), "a version newer than itself");
    // The feed's version against a version made of its own pieces, one more at the end.
    const QString longer = *version + QStringLiteral(".1");
    check(!(UpdateChecker::isNewer(longer, *version) && UpdateChecker::isNewer(*version, longer)),
          "newer both ways, longer version");
    return 0;
}
