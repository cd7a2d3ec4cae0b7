// The e-mail form's rules: the address's shape, when the form may be sent, and the address as
// it is sent.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace calmora {

// [any thread] QML singleton `SignInLogic`.
class SignInLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum class Mode { SignIn, SignUp, Forgot };
    Q_ENUM(Mode)

    using QObject::QObject;

    // A minimal shape test, not an address grammar: trimmed, something before the first "@", a
    // "." somewhere from that "@" on, and no space (U+0020) anywhere.
    Q_INVOKABLE static bool isEmail(const QString& text);
    // isEmail(email) and, by mode: sign-in a non-empty password; sign-up a password of at least
    // 8 user-perceived characters (not trimmed); forgot nothing more.
    Q_INVOKABLE static bool canSubmit(calmora::SignInLogic::Mode mode, const QString& email,
                                      const QString& password);
    // Trimmed of white space at both ends, lower-cased: what every operation receives.
    Q_INVOKABLE static QString normalizedEmail(const QString& text);
    // "Please wait…" while busy, else "Sign in", "Create account" or "Send reset link".
    Q_INVOKABLE static QString buttonTitle(calmora::SignInLogic::Mode mode, bool busy);
    // User-perceived characters (grapheme clusters) of `text`.
    static int characterCount(const QString& text);
};

} // namespace calmora
