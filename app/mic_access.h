// Access to the microphone as the operating system grants it to this program.
//
// Linux has no per-program microphone permission for a native program: every program that may
// open the sound server may record. The real MicAccess therefore always answers Authorized and
// never asks anyone; the model keeps its handling of the other answers for systems (and tests)
// that give them.
#pragma once

#include <functional>

namespace calmora {

class MicAccess {
public:
    enum class Status { NotDetermined, Restricted, Denied, Authorized };

    virtual ~MicAccess() = default;

    // The answer on record. [main]
    virtual Status status() const { return Status::Authorized; }
    // Asks the user once; `answer` gets true for yes, on any thread, possibly before this returns.
    virtual void request(std::function<void(bool granted)> answer) { answer(true); }
};

} // namespace calmora
