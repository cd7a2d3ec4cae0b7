// Failures of file cleaning that the user reads, and the cancellation of a run.
#pragma once

#include <exception>
#include <string>

namespace calmora {

// A complete English sentence for the user; shown as it stands.
class CleanError : public std::exception {
public:
    // The sound of the file cannot be decoded (no audio track, no decoder, reading cannot start).
    static constexpr const char* kUnreadableSound = "Calmora can't read the sound in this file.";
    // The denoiser or the voice-effects chain cannot be created.
    static constexpr const char* kModelFailed =
        "The noise model failed to load. Reinstall Calmora.";
    // No encoder or container for the format, or an export failed without a reason of its own.
    static constexpr const char* kCantWriteFormat = "Linux couldn't write this format.";
    // An export was asked to replace the file it is made from (the source or the cleaned sound).
    static constexpr const char* kExportOntoSource =
        "Choose another name: an export can't replace the file it is made from.";

    explicit CleanError(std::string message) : m_message(std::move(message)) {}

    const std::string& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Thrown by a rendering run that stopped because its CancelFlag was set. The caller recognises a
// cancelled run by its flag; this error only ends the call.
class CancelledError : public std::exception {
public:
    const char* what() const noexcept override;
};

} // namespace calmora
