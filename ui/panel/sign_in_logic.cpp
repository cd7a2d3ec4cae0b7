/*
 * Decides when the e-mail form may be sent and supplies its address and button text. canSubmit()
 * demands a plausible address in every mode, then applies the mode's own password rule.
 */
#include "ui/panel/sign_in_logic.h"

#include <QTextBoundaryFinder>

namespace calmora {

bool SignInLogic::isEmail(const QString& text) {
    const QString t = text.trimmed();
    const qsizetype at = t.indexOf(QLatin1Char('@'));
    // Covers both a missing "@" (-1) and one in first place (0).
    if (at <= 0)
        return false;
    if (!t.mid(at).contains(QLatin1Char('.')))
        return false;
    // The ends are already trimmed, so only inner spaces are rejected.
    return !t.contains(QLatin1Char(' '));
}

int SignInLogic::characterCount(const QString& text) {
    int count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // toNextBoundary() returns -1 past the end, so empty text counts 0. A letter plus a combining
    // accent counts 1, where size() would give 2.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

bool SignInLogic::canSubmit(Mode mode, const QString& email, const QString& password) {
    if (!isEmail(email))
        return false;
    switch (mode) {
    case Mode::SignIn:
        return !password.isEmpty();
    case Mode::SignUp:
        return characterCount(password) >= 8;
    case Mode::Forgot:
        break;
    }
    return true;
}

QString SignInLogic::normalizedEmail(const QString& text) { return text.trimmed().toLower(); }

QString SignInLogic::buttonTitle(Mode mode, bool busy) {
    if (busy)
        return QStringLiteral("Please wait\u2026");
    switch (mode) {
    case Mode::SignIn:
        return QStringLiteral("Sign in");
    case Mode::SignUp:
        return QStringLiteral("Create account");
    case Mode::Forgot:
        break;
    }
    return QStringLiteral("Send reset link");
}

} // namespace calmora
