/*
 * Simulates a platform's audio devices in memory: devices, defaults, loadable modules, property
 * listeners and I/O units whose cycles carry generated or recorded sound. SimulatedSystem and
 * SimUnit share one State; their calls work under its mutex, and many first use up an injected
 * failure for that call. Changes queue notifications, which a notifier thread delivers in real
 * time and settle() delivers on the caller's thread in manual mode, with the mutex released.
 * Started units run cycles on their own threads in real time, or inside advance() and runCycles()
 * in manual mode. Where both are needed, manualCycleMutex is taken before State::mutex, and
 * State::mutex before dispatchMutex.
 */
#include "platform/audio/sim_audio_system.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace calmora::audio {

namespace {

// One live device. Whether it is running is derived from the two client counts and never stored,
// so the counts should change only through changeRunningLocked(), which compares before and after.
struct SimDevice {
    DeviceId id = kNoDevice;
    SimDeviceSpec spec;
    bool stalled = false;
    std::uint32_t externalClients = 0;
    std::uint32_t runningUnits = 0;
    // Shared, so that a cycle can go on using the signal it picked up after the mutex is released,
    // even if setInputSignal() replaces it meanwhile. Null gives silence.
    std::shared_ptr<const SimSignal> signal;
    // Channel 0 of what playback units rendered, appended by playbackCycle() and emptied by
    // takePlayedAudio().
    std::vector<float> played;
    // kNoModule for devices added directly; otherwise the index unloadModule() uses to find what
    // it must remove.
    std::uint32_t ownerModule = kNoModule;

    bool running() const { return externalClients > 0 || runningUnits > 0; }
    Scope scope() const {
        return spec.direction == SimDirection::Input ? Scope::Input : Scope::Output;
    }
};

// Delivery matches on object and address; removal needs all four fields to match. Equal
// registrations may coexist: each is called, and one removal takes out one of them.
struct Registration {
    DeviceId object;
    PropertyAddress address;
    ListenerProc proc;
    void* clientData;
};

// Carries no value: a listener learns that something changed and has to query the system for the
// present state.
struct Notification {
    DeviceId object;
    PropertyAddress address;
};

// The state of one injectable call. With remaining at 2 the next two calls fail and the third
// succeeds; at 0 the slot is inactive whatever its status says.
struct FailureSlot {
    Status status = kStatusOk;
    int remaining = 0; // < 0: until cleared
};

// Playback history kept per device when it is trimmed, in seconds of the client's sample rate.
constexpr std::size_t kMaxPlayedSeconds = 60;
// Due times are sums of periods; a cycle due within this of the target time counts as due, so
// that rounding never drops the last cycle of an exact span.
constexpr double kDueSlackSeconds = 1e-9;

// True on the thread that is running listeners. It keeps settle() and removeListener(), when
// called from a listener, from waiting for the very delivery they are part of.
thread_local bool tDelivering = false;

// A device of a module that has not appeared yet.
struct PendingDevice {
    // Simulated seconds on the same scale as State::now. An infinite value is never reached, so
    // the device stays pending until its module is unloaded.
    double due = 0.0;
    SimDeviceSpec spec;
    std::uint32_t module = kNoModule;
};

// A standing order to reject loads. loadModule() uses the first entry that matches, and
// refuseModuleLoads() keeps at most one entry per module text.
struct ModuleRefusal {
    std::string module; // "" = every module
    std::string reason;
    int remaining = 0; // < 0: until cleared
};

// Splits a module argument text or a property list into key=value pairs. A value may be quoted
// with ' or " (the quotes are dropped); pairs are separated by white space.
std::map<std::string, std::string> parseModuleArguments(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i]))
            ++i;
        const std::size_t keyStart = i;
        // A key ends at white space as well as at the equals sign, so a bare word becomes a key
        // with an empty value.
        while (i < text.size() && text[i] != '=' && !space(text[i]))
            ++i;
        std::string key(text.substr(keyStart, i - keyStart));
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
                const char quote = text[i++];
                const std::size_t end = text.find(quote, i);
                // A quote that is never closed takes the rest of the text as its value.
                const std::size_t stop = end == std::string_view::npos ? text.size() : end;
                value = std::string(text.substr(i, stop - i));
                // Steps over the closing quote, but not past the end when there was none.
                i = stop == text.size() ? stop : stop + 1;
            } else {
                const std::size_t valueStart = i;
                while (i < text.size() && !space(text[i]))
                    ++i;
                value = std::string(text.substr(valueStart, i - valueStart));
            }
        }
        // The key is empty after trailing white space or in a pair such as =x, and such pairs are
        // dropped. When a key is repeated the last value wins.
        if (!key.empty()) out[key] = std::move(value);
    }
    return out;
}

// Falls back when the key is absent, the text does not begin with a number or the number is out of
// range. std::stod stops at the first character that does not fit, so 48000Hz reads as 48000.
double numberOr(const std::map<std::string, std::string>& args, const char* key, double fallback) {
    const auto it = args.find(key);
    if (it == args.end()) return fallback;
    try {
        return std::stod(it->second);
    } catch (...) {
        return fallback;
    }
}

} // namespace

// Declared early because State keeps pointers to units, while SimUnit's members need the complete
// State.
class SimUnit;

// Everything the system and its units share. Units hold it by shared_ptr, so it outlives the
// SimulatedSystem while a unit still exists. Methods ending in Locked expect the caller to hold
// mutex.
struct SimulatedSystem::State {
    explicit State(Clock c) : clock(c) {}

    const Clock clock;
    mutable std::mutex mutex; // everything below except the dispatch fields
    std::map<DeviceId, SimDevice> devices;
    // Inputs and outputs are numbered separately. The counters only go up, so removing a device
    // does not free its index for the next one.
    std::uint32_t nextSourceIndex = 0;
    std::uint32_t nextSinkIndex = 0;
    // Both defaults are kNoDevice while no device of that direction exists; addDeviceLocked() and
    // removeDeviceLocked() keep them up to date.
    DeviceId defaultInput = kNoDevice;
    DeviceId defaultOutput = kNoDevice;
    std::vector<Registration> listeners;
    // Modules.
    std::vector<SimModule> modules;
    std::uint32_t nextModuleIndex = 1;
    std::vector<PendingDevice> pendingDevices;
    std::vector<ModuleRefusal> refusals;
    double moduleDeviceDelay = 0.0;
    // While set, loadModule() blocks on queueChanged; heldLoads counts the callers waiting there.
    bool holdLoads = false;
    std::size_t heldLoads = 0;
    bool switchOnConnect = false;
    // One slot per SimCall, indexed by its value; Count_ only gives the size.
    std::array<FailureSlot, static_cast<std::size_t>(SimCall::Count_)> failures{};
    std::deque<Notification> queue;
    // Running totals that settle() compares. posted grows when a notification is queued, delivered
    // only after its listeners have returned, so equal totals mean that nothing is queued or
    // running.
    std::uint64_t posted = 0;
    std::uint64_t delivered = 0;
    std::condition_variable queueChanged; // new notifications, or deliveries done, or stopping
    bool stopping = false;
    // Raw pointers in the order of starting. They stay valid because halt(), which the unit's
    // destructor also calls, takes the unit out of the list.
    std::vector<SimUnit*> startedUnits;
    // Clock::Manual: held by advance() and runCycles() while they pick and run units, and by a
    // unit's stop(), so that a unit cannot leave while a test thread runs its cycle.
    std::mutex manualCycleMutex;
    double now = 0.0; // Clock::Manual: simulated seconds

    // Held while listeners run, so that removeListener can wait for a running delivery.
    std::mutex dispatchMutex;
    std::thread notifier;

    // Returns the injected failure for `call` and uses one up; kStatusOk when none. [mutex held]
    Status takeFailureLocked(SimCall call) {
        // A negative count is left alone, which makes the failure last until it is cleared or
        // replaced.
        FailureSlot& slot = failures[static_cast<std::size_t>(call)];
        if (slot.remaining == 0) return kStatusOk;
        if (slot.remaining > 0) --slot.remaining;
        return slot.status;
    }
    // For callers that do not hold the mutex; calling it with the mutex held would lock the same
    // mutex twice.
    Status takeFailure(SimCall call) {
        std::lock_guard lock(mutex);
        return takeFailureLocked(call);
    }

    // Queue and total change under the same lock, so settle() never sees one without the other.
    // notify_all is needed because the notifier, settle() and held module loads all wait on this
    // condition variable.
    void postLocked(DeviceId object, PropertyAddress address) {
        queue.push_back({object, address});
        ++posted;
        queueChanged.notify_all();
    }

    // The pointer stays good while the mutex is held and the device is not erased; adding other
    // devices does not move map entries.
    SimDevice* findLocked(DeviceId id) {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }
    // Walks the devices in id order, so when several share a uid the one with the lowest id is
    // returned.
    SimDevice* findByUidLocked(std::string_view uid) {
        for (auto& [id, d] : devices)
            if (d.spec.uid == uid) return &d;
        return nullptr;
    }

    // Registers a device and queues the news. The Devices notification goes out before the one for
    // the default input, so listeners hear of the list first.
    DeviceId addDeviceLocked(const SimDeviceSpec& spec, std::uint32_t module) {
        SimDevice device;
        device.spec = spec;
        device.ownerModule = module;
        const bool input = spec.direction == SimDirection::Input;
        device.id = input ? inputDeviceId(nextSourceIndex++) : outputDeviceId(nextSinkIndex++);
        const DeviceId id = device.id;
        devices.emplace(id, std::move(device));
        postLocked(kSystemObject, {Property::Devices, Scope::Global});
        // The first input becomes the default by itself; later ones take over only while
        // switchOnConnect is set.
        if (input && (defaultInput == kNoDevice || switchOnConnect)) {
            defaultInput = id;
            postLocked(kSystemObject, {Property::DefaultInputDevice, Scope::Global});
        }
        // The default output follows the same rule, but its change is not announced.
        if (!input && (defaultOutput == kNoDevice || switchOnConnect)) defaultOutput = id;
        return id;
    }

    // Erases first and queues afterwards, so a listener that reacts to IsAlive no longer finds the
    // device. Its registrations stay in the list, which is why the notification still reaches
    // them.
    bool removeDeviceLocked(DeviceId device) {
        if (devices.erase(device) == 0) return false;
        postLocked(device, {Property::IsAlive, Scope::Global});
        postLocked(kSystemObject, {Property::Devices, Scope::Global});
        if (defaultInput == device) {
            defaultInput = kNoDevice;
            // The map is ordered by id, so the remaining input with the lowest id takes over.
            for (const auto& [id, d] : devices)
                if (d.spec.direction == SimDirection::Input) {
                    defaultInput = id;
                    break;
                }
            // Posted even when no input is left; a listener then reads kNoDevice.
            postLocked(kSystemObject, {Property::DefaultInputDevice, Scope::Global});
        }
        if (defaultOutput == device) {
            defaultOutput = kNoDevice;
            for (const auto& [id, d] : devices)
                if (d.spec.direction == SimDirection::Output) {
                    defaultOutput = id;
                    break;
                }
        }
        return true;
    }

    // Adds the pending devices that are due at `time`.
    void addDueDevicesLocked(double time) {
        // Devices that are due together appear in the order they were queued, not by due time, and
        // get their ids in that order.
        auto& pending = pendingDevices;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due <= time + kDueSlackSeconds) {
                addDeviceLocked(it->spec, it->module);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Delivers one queued notification; false when the queue was empty. [mutex not held]
    bool deliverOne() {
        std::unique_lock lock(mutex);
        if (queue.empty()) return false;
        const Notification n = queue.front();
        queue.pop_front();
        // Matching registrations are copied while the lock is held, so listeners can add or remove
        // registrations without disturbing the loop that calls them.
        std::vector<Registration> targets;
        for (const Registration& r : listeners)
            if (r.object == n.object && r.address == n.address) targets.push_back(r);
        // Listeners run without the lock; dispatchMutex lets removeListener wait for them.
        std::unique_lock dispatch(dispatchMutex);
        lock.unlock();
        tDelivering = true;
        for (const Registration& r : targets)
            r.proc(n.object, n.address, r.clientData);
        tDelivering = false;
        dispatch.unlock();
        lock.lock();
        // Counted only now, after the callbacks, so that a settle() waiting for this total also
        // waits for the listeners to finish.
        ++delivered;
        queueChanged.notify_all();
        return true;
    }

    // Body of the notifier thread. It gives up the lock around deliverOne(), which takes the mutex
    // itself.
    void notifierLoop() {
        std::unique_lock lock(mutex);
        for (;;) {
            queueChanged.wait(lock, [&] { return stopping || !queue.empty(); });
            // Stopping wins over a filled queue: whatever is still queued is dropped.
            if (stopping) return;
            lock.unlock();
            deliverOne();
            lock.lock();
        }
    }

    // Running state of the device after `change` (called with the mutex held); posts
    // IsRunningSomewhere when it flipped.
    template <typename Change> void changeRunningLocked(SimDevice& device, Change change) {
        const bool before = device.running();
        change(device);
        if (device.running() != before)
            postLocked(device.id, {Property::IsRunningSomewhere, Scope::Global});
    }
};

// ---------------------------------------------------------------------------------------------
// I/O unit

class SimUnit final : public IoUnit {
public:
    // A unit is set up in the order device, client format, callback, initialise(), start(). Most
    // settings are refused once it is initialised, because cycles read them without the mutex.
    SimUnit(std::shared_ptr<SimulatedSystem::State> state, UnitKind kind)
        : m_state(std::move(state)), m_kind(kind) {}
    // Calls halt() and not stop(): an injected Stop failure must not leave a thread running or a
    // dangling pointer in startedUnits.
    ~SimUnit() override { halt(); }

    UnitKind kind() const noexcept override { return m_kind; }

    Status setDevice(DeviceId device) override {
        std::lock_guard lock(m_state->mutex);
        // The pattern used by the calls below: the injected failure is taken before any other
        // check, so a call that would be refused anyway also uses one up. It relies on kStatusOk
        // converting to false.
        if (Status s = m_state->takeFailureLocked(SimCall::SetDevice)) return s;
        if (m_initialised) return kStatusWrongState;
        const SimDevice* d = m_state->findLocked(device);
        if (d == nullptr || d->spec.direction != wantedDirection()) return kStatusBadDevice;
        m_device = device;
        return kStatusOk;
    }

    // Reads the device as it is now, so after setNominalSampleRate() the result can differ from
    // the client format chosen earlier.
    Status deviceFormat(StreamFormat& out) override {
        std::lock_guard lock(m_state->mutex);
        if (Status s = m_state->takeFailureLocked(SimCall::DeviceFormat)) return s;
        const SimDevice* d = m_state->findLocked(m_device);
        if (d == nullptr) return kStatusBadDevice;
        out = {d->spec.sampleRate, d->spec.channels};
        return kStatusOk;
    }

    // A capture unit needs its device set first, because the rate is compared with the device's. A
    // playback unit may use another rate than its device, as its cycles count client frames.
    Status setClientFormat(const StreamFormat& format) override {
        std::lock_guard lock(m_state->mutex);
        if (Status s = m_state->takeFailureLocked(SimCall::SetClientFormat)) return s;
        if (m_initialised) return kStatusWrongState;
        if (!isClientFormatInRange(format)) return kStatusUnsupportedFormat;
        if (m_kind == UnitKind::Capture) {
            const SimDevice* d = m_state->findLocked(m_device);
            if (d == nullptr) return kStatusBadDevice;
            // No rate conversion for capture: on a 48000 Hz device 48000.4 passes and 44100 does
            // not.
            if (std::abs(d->spec.sampleRate - format.sampleRate) > 0.5)
                return kStatusUnsupportedFormat;
        }
        m_client = format;
        return kStatusOk;
    }

    // Sets the largest slice handed to a callback and the size of the buffers that initialise()
    // allocates; longer cycles are split.
    Status setMaxFrames(std::uint32_t frames) override {
        std::lock_guard lock(m_state->mutex);
        if (Status s = m_state->takeFailureLocked(SimCall::SetMaxFrames)) return s;
        if (m_initialised) return kStatusWrongState;
        if (!isUnitFrameCountInRange(frames)) return kStatusBadParameter;
        m_maxFrames = frames;
        return kStatusOk;
    }

    // Allowed on an initialised or running unit: the size is read under the mutex for each cycle,
    // and slices stay limited by m_maxFrames.
    Status setBufferFrames(std::uint32_t frames) override {
        std::lock_guard lock(m_state->mutex);
        if (Status s = m_state->takeFailureLocked(SimCall::SetBufferFrames)) return s;
        if (!isUnitFrameCountInRange(frames)) return kStatusBadParameter;
        m_bufferFrames = frames;
        return kStatusOk;
    }

    Status setInputProc(InputProc proc, void* context) override {
        std::lock_guard lock(m_state->mutex);
        if (Status s = m_state->takeFailureLocked(SimCall::SetInputProc)) return s;
        // Since the kind is fixed, a unit can have only one of the two callbacks, and both setters
        // can share m_context.
        if (m_initialised || m_kind != UnitKind::Capture) return kStatusWrongState;
        m_inputProc = proc;
        m_context = context;
        return kStatusOk;
    }

    Status setRenderProc(RenderProc proc, void* context) override {
        std::lock_guard lock(m_state->mutex);
        if (Status s = m_state->takeFailureLocked(SimCall::SetRenderProc)) return s;
        if (m_initialised || m_kind != UnitKind::Playback) return kStatusWrongState;
        m_renderProc = proc;
        m_context = context;
        return kStatusOk;
    }

    // Checks that the setup is complete and allocates the buffers, so that cycles need no
    // allocation for them. Calling it again without uninitialise() changes nothing.
    Status initialise() override {
        {
            std::lock_guard lock(m_state->mutex);
            if (Status s = m_state->takeFailureLocked(SimCall::Initialise)) return s;
            if (m_initialised) return kStatusOk;
            const SimDevice* d = m_state->findLocked(m_device);
            if (d == nullptr) return kStatusBadDevice;
            // No client format was set. Capture adopts the device's own format; playback has none
            // to adopt and must be given one.
            if (m_client.channels == 0) {
                if (m_kind == UnitKind::Playback) return kStatusUnsupportedFormat;
                m_client = {d->spec.sampleRate, d->spec.channels};
            }
            // Capture needs the input callback and playback the render callback, since cycles call
            // them without a null check.
            if (m_kind == UnitKind::Capture ? m_inputProc == nullptr : m_renderProc == nullptr)
                return kStatusWrongState;
        }
        m_buffers.assign(m_client.channels, std::vector<float>(m_maxFrames, 0.0f));
        // The pointers are rebuilt because assigning m_buffers may have moved the sample storage
        // they refer to.
        m_pointers.clear();
        for (auto& b : m_buffers)
            m_pointers.push_back(b.data());
        m_scratch.assign(m_maxFrames, 0.0f);
        m_initialised = true;
        return kStatusOk;
    }

    // Refused while the unit is started, because a cycle may be using the buffers and settings
    // that this opens to change.
    Status uninitialise() override {
        if (Status s = m_state->takeFailure(SimCall::Uninitialise)) return s;
        if (m_started) return kStatusWrongState;
        m_initialised = false;
        return kStatusOk;
    }

    // Counts the unit on its device and lists it for the manual clock; in real time it also starts
    // the unit's thread. A second start returns Ok without counting twice.
    Status start() override {
        {
            std::lock_guard lock(m_state->mutex);
            if (Status s = m_state->takeFailureLocked(SimCall::Start)) return s;
            if (!m_initialised) return kStatusWrongState;
            if (m_started) return kStatusOk;
            SimDevice* d = m_state->findLocked(m_device);
            if (d == nullptr) return kStatusBadDevice;
            m_state->changeRunningLocked(*d, [](SimDevice& dev) { ++dev.runningUnits; });
            // The position goes back to zero, so every start plays the input signal from its
            // beginning.
            m_deviceFrames = 0;
            // The first manual cycle is due one full period after starting: 480 frames at 48000 Hz
            // started at 0 run at 0.01 s.
            m_nextDue = m_state->now + periodLocked(*d);
            m_state->startedUnits.push_back(this);
            m_started = true;
        }
        if (m_state->clock == SimulatedSystem::Clock::RealTime) {
            // An earlier halt() left this true; without the reset the new thread would leave at
            // its first wait.
            m_stopRequested = false;
            m_thread = std::thread([this] { clockLoop(); });
        }
        return kStatusOk;
    }

    // An injected failure returns before halt(), so the unit keeps running, as with a stop that
    // really failed.
    Status stop() override {
        if (Status s = m_state->takeFailure(SimCall::Stop)) return s;
        halt();
        return kStatusOk;
    }

    // Stops I/O without failure injection (stop() and the destructor).
    void halt() {
        if (!m_started) return;
        if (m_thread.joinable()) {
            {
                // Setting the flag under m_wakeMutex keeps clockLoop() from testing it just before
                // the change and then sleeping through the wake-up.
                std::lock_guard lock(m_wakeMutex);
                m_stopRequested = true;
            }
            m_wake.notify_all();
            // Joined before State::mutex is taken, because the last cycle may need that mutex to
            // finish.
            m_thread.join();
        }
        // Only manual mode locks this, and before State::mutex, the same order as advance(). It
        // makes halt() wait until a test thread has finished this unit's cycle.
        std::unique_lock manual(m_state->manualCycleMutex, std::defer_lock);
        if (m_state->clock == SimulatedSystem::Clock::Manual) manual.lock();
        std::lock_guard lock(m_state->mutex);
        auto& units = m_state->startedUnits;
        units.erase(std::remove(units.begin(), units.end(), this), units.end());
        // A device removed while the unit was running is gone together with its count, so there is
        // nothing to lower.
        if (SimDevice* d = m_state->findLocked(m_device))
            m_state->changeRunningLocked(*d, [](SimDevice& dev) { --dev.runningUnits; });
        m_started = false;
    }

    // Hands the current slice to the input callback. It works only from inside that callback and
    // only for the whole slice; fewer channels than the client format has may be requested. It
    // takes no lock, as the slice belongs to the calling thread.
    Status render(float* const* channels, std::uint32_t channelCount,
                  std::uint32_t frames) noexcept override {
        if (m_kind != UnitKind::Capture || !m_inCallback) return kStatusWrongState;
        // Chosen once per cycle by runCycle(), so it applies to each render() call of that cycle,
        // in all slices.
        if (m_renderFailure != kStatusOk) return m_renderFailure;
        if (channels == nullptr || frames != m_callbackFrames || channelCount > m_client.channels)
            return kStatusBadParameter;
        for (std::uint32_t c = 0; c < channelCount; ++c) {
            // Checked channel by channel: when a later pointer is null, the channels before it
            // have already been filled.
            if (channels[c] == nullptr) return kStatusBadParameter;
            std::copy_n(m_pointers[c] + m_callbackOffset, frames, channels[c]);
        }
        return kStatusOk;
    }

    // Clock::Manual: the next cycle's due time; used by SimulatedSystem::advance.
    double nextDue() const { return m_nextDue; }
    DeviceId device() const { return m_device; }

    // Runs one cycle of the device clock on the calling thread. `advanceClock`: also move the due
    // time on by one period (advance), or leave it (runCycles).
    void runCycle(bool advanceClock) {
        // What the cycle needs from shared state is copied into these locals under the mutex. The
        // callbacks then run without it, so they can call back into the system.
        std::uint32_t cycleFrames = 0;
        std::shared_ptr<const SimSignal> signal;
        bool skip = false;
        std::uint32_t deviceChannels = 1;
        Status renderFailure = kStatusOk;
        {
            std::lock_guard lock(m_state->mutex);
            SimDevice* d = m_state->findLocked(m_device);
            // Moved on before the early returns below. A stalled or removed device would otherwise
            // remain due and advance() would pick it forever; a missing device is looked at once
            // per simulated second.
            if (advanceClock) m_nextDue += d != nullptr ? periodLocked(*d) : 1.0;
            if (d == nullptr || d->stalled || !m_started) return;
            // An injected Cycle failure loses the whole cycle; its status value is not passed on
            // to anyone.
            skip = m_state->takeFailureLocked(SimCall::Cycle) != kStatusOk;
            cycleFrames = cycleFramesLocked(*d);
            signal = d->signal;
            deviceChannels = std::max<std::uint32_t>(1, d->spec.channels);
            // Taken only when the input callback will really run, so a skipped cycle does not use
            // up a Render failure.
            if (!skip && m_kind == UnitKind::Capture)
                renderFailure = m_state->takeFailureLocked(SimCall::Render);
        }
        if (skip) {
            // The position still moves, so the next capture cycle shows a gap in the signal as
            // long as the lost cycle.
            m_deviceFrames += cycleFrames;
            return;
        }
        if (m_kind == UnitKind::Capture)
            captureCycle(cycleFrames, signal.get(), deviceChannels, renderFailure);
        else
            playbackCycle(cycleFrames);
    }

private:
    SimDirection wantedDirection() const {
        return m_kind == UnitKind::Capture ? SimDirection::Input : SimDirection::Output;
    }
    // The unit's own buffer size goes before the device's. At least one frame is returned, which
    // keeps the period above zero so that time moves forward.
    std::uint32_t cycleFramesLocked(const SimDevice& d) const {
        const std::uint32_t frames = m_bufferFrames != 0 ? m_bufferFrames : d.spec.cycleFrames;
        return std::max<std::uint32_t>(1, frames);
    }
    // Seconds per cycle on the device's clock. Capture cycles count device frames; playback
    // cycles count client frames (the server converts).
    double periodLocked(const SimDevice& d) const {
        const double rate = m_kind == UnitKind::Capture ? d.spec.sampleRate : m_client.sampleRate;
        const double ratio = d.spec.clockRatio > 0.0 ? d.spec.clockRatio : 1.0;
        // A ratio above 1 makes the clock fast: 480 frames at 48000 Hz take 10 ms at ratio 1 and 5
        // ms at ratio 2. A rate below 1 is raised to 1 to keep the division sound.
        return static_cast<double>(cycleFramesLocked(d)) / (std::max(rate, 1.0) * ratio);
    }

    // Cuts the cycle into slices of at most m_maxFrames and calls the input callback for each. A
    // cycle of 10000 frames with a limit of 4096 gives 4096, 4096 and 1808.
    void captureCycle(std::uint32_t cycleFrames, const SimSignal* signal,
                      std::uint32_t deviceChannels, Status renderFailure) {
        std::uint32_t done = 0;
        while (done < cycleFrames) {
            const std::uint32_t n = std::min(cycleFrames - done, m_maxFrames);
            for (std::uint32_t c = 0; c < m_client.channels; ++c) {
                float* dst = m_pointers[c];
                if (signal != nullptr && *signal)
                    (*signal)(c % deviceChannels, m_deviceFrames, dst, n);
                else
                    std::fill_n(dst, n, 0.0f);
            }
            // Each slice is generated at the start of the buffers, so the offset for render() is
            // zero.
            m_callbackOffset = 0;
            m_callbackFrames = n;
            m_renderFailure = renderFailure;
            // Opens render() for the duration of the callback only; outside it the buffers may
            // hold another slice.
            m_inCallback = true;
            m_inputProc(m_context, n);
            m_inCallback = false;
            m_deviceFrames += n;
            done += n;
        }
    }

    // Slices the cycle as captureCycle() does, asks the client for sound and records the first
    // channel on the device.
    void playbackCycle(std::uint32_t cycleFrames) {
        std::uint32_t done = 0;
        while (done < cycleFrames) {
            const std::uint32_t n = std::min(cycleFrames - done, m_maxFrames);
            RenderFlags flags;
            const Status s =
                m_renderProc(m_context, m_pointers.data(), m_client.channels, n, flags);
            const float* channel0 = m_pointers[0];
            if (s != kStatusOk) {
                // A failed render is recorded as silence of the same length, so the history keeps
                // its timing.
                std::fill_n(m_scratch.data(), n, 0.0f);
                channel0 = m_scratch.data();
            }
            {
                // Locked per slice and only after the callback has returned. The device is looked
                // up again because it may have been removed meanwhile, in which case the sound is
                // discarded.
                std::lock_guard lock(m_state->mutex);
                if (SimDevice* d = m_state->findLocked(m_device)) {
                    d->played.insert(d->played.end(), channel0, channel0 + n);
                    const auto cap =
                        static_cast<std::size_t>(m_client.sampleRate) * kMaxPlayedSeconds;
                    // Trims only at twice the limit, so the costly erase at the front is rare. At
                    // 48000 Hz the history grows past 5,760,000 samples and is then cut to the
                    // latest 2,880,000.
                    if (d->played.size() > 2 * cap)
                        d->played.erase(d->played.begin(),
                                        d->played.end() - static_cast<std::ptrdiff_t>(cap));
                }
            }
            m_deviceFrames += n;
            done += n;
        }
    }

    // Thread body of a started unit in real time. Each deadline is the previous one plus a period,
    // so time spent in callbacks does not add up to drift.
    void clockLoop() {
        using Clock = std::chrono::steady_clock;
        auto next = Clock::now();
        for (;;) {
            double period = 0.0;
            {
                std::lock_guard lock(m_state->mutex);
                const SimDevice* d = m_state->findLocked(m_device);
                // Read anew in each pass, so a new rate, ratio or buffer size applies from the
                // next deadline. Without a device the loop keeps ticking every 10 ms until the
                // unit is stopped.
                period = d != nullptr ? periodLocked(*d) : 0.01;
            }
            next +=
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
            {
                std::unique_lock lock(m_wakeMutex);
                // Sleeps until the deadline and returns true early only when a stop was requested,
                // so stopping need not wait out a long period.
                if (m_wake.wait_until(lock, next, [&] { return m_stopRequested; })) return;
            }
            // A clock far behind (the machine stalled) catches up at once instead of bursting.
            if (Clock::now() - next > std::chrono::milliseconds(200)) next = Clock::now();
            // The due time serves the manual clock only, so it is left alone here.
            runCycle(false);
        }
    }

    std::shared_ptr<SimulatedSystem::State> m_state;
    const UnitKind m_kind;
    DeviceId m_device = kNoDevice;
    StreamFormat m_client{};
    std::uint32_t m_maxFrames = 4096;
    // 0 means that the device's own cycle size is used.
    std::uint32_t m_bufferFrames = 0;
    InputProc m_inputProc = nullptr;
    RenderProc m_renderProc = nullptr;
    void* m_context = nullptr;
    bool m_initialised = false;
    bool m_started = false;

    std::vector<std::vector<float>> m_buffers;
    // One pointer per client channel into m_buffers, in the form the render callback takes.
    std::vector<float*> m_pointers;
    std::vector<float> m_scratch;
    // Frames since start(), including skipped cycles; it is the position at which the input signal
    // is generated.
    std::uint64_t m_deviceFrames = 0;
    double m_nextDue = 0.0;

    // Callback state, touched only on the unit's audio thread.
    bool m_inCallback = false;
    std::uint32_t m_callbackFrames = 0;
    std::uint32_t m_callbackOffset = 0;
    Status m_renderFailure = kStatusOk;

    std::thread m_thread;
    // Guards m_stopRequested alone and is separate from State::mutex, so a sleeping clock thread
    // blocks nobody.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_stopRequested = false;
};

// ---------------------------------------------------------------------------------------------
// System

SimulatedSystem::SimulatedSystem(Clock clock) : m_state(std::make_shared<State>(clock)) {
    // Manual mode has no notifier; there settle() delivers. The thread can use a plain pointer to
    // State because the destructor joins it before m_state is released.
    if (clock == Clock::RealTime)
        m_state->notifier = std::thread([s = m_state.get()] { s->notifierLoop(); });
}

// Setting stopping ends the notifier loop and also releases callers waiting in settle() or in a
// held loadModule(). Units are not stopped here: they share the State and halt themselves.
SimulatedSystem::~SimulatedSystem() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->queueChanged.notify_all();
    if (m_state->notifier.joinable()) m_state->notifier.join();
}

SimulatedSystem::Clock SimulatedSystem::clock() const noexcept {
    return m_state->clock;
}

DeviceId SimulatedSystem::addDevice(const SimDeviceSpec& spec) {
    std::lock_guard lock(m_state->mutex);
    return m_state->addDeviceLocked(spec, kNoModule);
}

bool SimulatedSystem::removeDevice(DeviceId device) {
    std::lock_guard lock(m_state->mutex);
    return m_state->removeDeviceLocked(device);
}

// Changes the name without a notification; readers see it at their next query.
bool SimulatedSystem::setDeviceName(DeviceId device, std::string name) {
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    if (d == nullptr) return false;
    d->spec.name = std::move(name);
    return true;
}

bool SimulatedSystem::setNominalSampleRate(DeviceId device, double sampleRate) {
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (d == nullptr || !(sampleRate > 0.0)) return false;
    if (d->spec.sampleRate != sampleRate) {
        d->spec.sampleRate = sampleRate;
        m_state->postLocked(device, {Property::NominalSampleRate, Scope::Global});
    }
    return true;
}

bool SimulatedSystem::setChannelCount(DeviceId device, std::uint32_t channels) {
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    if (d == nullptr) return false;
    if (d->spec.channels != channels) {
        d->spec.channels = channels;
        // Posted with the device's own scope, so a listener registered for this property with
        // another scope is not called.
        m_state->postLocked(device, {Property::StreamConfiguration, d->scope()});
    }
    return true;
}

bool SimulatedSystem::setTransport(DeviceId device, Transport transport) {
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    if (d == nullptr) return false;
    d->spec.transport = transport;
    return true;
}

// Used the next time a period is calculated. A due time already set for a manual unit stays as it
// is.
bool SimulatedSystem::setClockRatio(DeviceId device, double clockRatio) {
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    if (d == nullptr || !(clockRatio > 0.0)) return false;
    d->spec.clockRatio = clockRatio;
    return true;
}

// Units on a stalled device stay started and their due times move on, but no callback runs and the
// frame position stands still. Once released, the input signal continues where it stopped.
bool SimulatedSystem::setStalled(DeviceId device, bool stalled) {
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    if (d == nullptr) return false;
    d->stalled = stalled;
    return true;
}

// count replaces the earlier number and is not added to it.
bool SimulatedSystem::setExternalClients(DeviceId device, std::uint32_t count) {
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    if (d == nullptr) return false;
    m_state->changeRunningLocked(*d, [count](SimDevice& dev) { dev.externalClients = count; });
    return true;
}

bool SimulatedSystem::setInputSignal(DeviceId device, SimSignal signal) {
    // An empty function becomes a null pointer, which captureCycle() turns into silence.
    auto shared = signal ? std::make_shared<const SimSignal>(std::move(signal)) : nullptr;
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    if (d == nullptr) return false;
    d->signal = std::move(shared);
    return true;
}

// Swapping empties the device's history, so each sample is handed out once and the next call
// returns only what was played since.
std::vector<float> SimulatedSystem::takePlayedAudio(DeviceId device) {
    std::lock_guard lock(m_state->mutex);
    SimDevice* d = m_state->findLocked(device);
    if (d == nullptr) return {};
    std::vector<float> out;
    out.swap(d->played);
    return out;
}

// Replaces the earlier setting for this call. A negative times lasts until cleared, and kStatusOk
// or a times of 0 switches the failure off.
void SimulatedSystem::injectFailure(SimCall call, Status status, int times) {
    if (call >= SimCall::Count_) return;
    std::lock_guard lock(m_state->mutex);
    m_state->failures[static_cast<std::size_t>(call)] = {status, status == kStatusOk ? 0 : times};
}

void SimulatedSystem::clearFailures() {
    std::lock_guard lock(m_state->mutex);
    m_state->failures.fill({});
}

// Runs the due cycles in time order across all units, then moves time to the target. With unit A
// at 10 ms started before unit B at 20 ms, advancing by 0.02 from their start runs A at 0.01, A at
// 0.02 and B at 0.02; equal due times go to the unit started first.
void SimulatedSystem::advance(double seconds) {
    // Refuses negative values and NaN. Zero is accepted and still adds due devices and delivers
    // queued notifications.
    if (m_state->clock != Clock::Manual || !(seconds >= 0.0)) return;
    // Held over the whole loop so that a picked unit cannot be stopped or destroyed between the
    // choice and its cycle, while State::mutex is free for runCycle() to take.
    std::unique_lock manual(m_state->manualCycleMutex);
    double target = 0.0;
    {
        std::lock_guard lock(m_state->mutex);
        target = m_state->now + seconds;
    }
    for (;;) {
        SimUnit* due = nullptr;
        {
            std::lock_guard lock(m_state->mutex);
            for (SimUnit* u : m_state->startedUnits)
                if (u->nextDue() <= target + kDueSlackSeconds &&
                    (due == nullptr || u->nextDue() < due->nextDue()))
                    due = u;
            if (due == nullptr) break;
            // Time follows each cycle, so a unit started from a callback gets its first due time
            // counted from that cycle and not from the start of the step.
            m_state->now = due->nextDue();
        }
        due->runCycle(true);
    }
    {
        std::lock_guard lock(m_state->mutex);
        m_state->now = target;
        // Late devices appear at the end of the step, after all its cycles, even when they were
        // due in the middle.
        m_state->addDueDevicesLocked(target);
    }
    // Released before delivery because a listener may stop a unit, and halt() needs this mutex.
    manual.unlock();
    settle();
}

// Runs cycles without moving simulated time or due times, so a later advance() still runs all it
// would have run. Notifications posted meanwhile stay queued until settle() or advance().
void SimulatedSystem::runCycles(DeviceId device, std::uint32_t cycles) {
    if (m_state->clock != Clock::Manual) return;
    std::lock_guard manual(m_state->manualCycleMutex);
    for (std::uint32_t i = 0; i < cycles; ++i) {
        // Collected anew for each round, so a unit that a callback starts on this device joins
        // from the next round on.
        std::vector<SimUnit*> units;
        {
            std::lock_guard lock(m_state->mutex);
            for (SimUnit* u : m_state->startedUnits)
                if (u->device() == device) units.push_back(u);
        }
        for (SimUnit* u : units)
            u->runCycle(false);
    }
}

std::size_t SimulatedSystem::listenerCount(DeviceId object, PropertyAddress address) const {
    std::lock_guard lock(m_state->mutex);
    return static_cast<std::size_t>(std::count_if(
        m_state->listeners.begin(), m_state->listeners.end(),
        [&](const Registration& r) { return r.object == object && r.address == address; }));
}

// Counts this system's units only; clients set by setExternalClients() are left out.
std::size_t SimulatedSystem::runningUnitCount(DeviceId device) const {
    std::lock_guard lock(m_state->mutex);
    const auto it = m_state->devices.find(device);
    return it == m_state->devices.end() ? 0 : it->second.runningUnits;
}

Status SimulatedSystem::devices(std::vector<DeviceId>& out) {
    std::lock_guard lock(m_state->mutex);
    if (Status s = m_state->takeFailureLocked(SimCall::Devices)) return s;
    out.clear();
    for (const auto& entry : m_state->devices)
        out.push_back(entry.first); // inputs sort first
    return kStatusOk;
}

// With no input present this still returns kStatusOk and gives kNoDevice.
Status SimulatedSystem::defaultInputDevice(DeviceId& out) {
    std::lock_guard lock(m_state->mutex);
    if (Status s = m_state->takeFailureLocked(SimCall::DefaultInputDevice)) return s;
    out = m_state->defaultInput;
    return kStatusOk;
}

Status SimulatedSystem::setDefaultInputDevice(DeviceId device) {
    std::lock_guard lock(m_state->mutex);
    if (Status s = m_state->takeFailureLocked(SimCall::SetDefaultInputDevice)) return s;
    const SimDevice* d = m_state->findLocked(device);
    if (d == nullptr || d->spec.direction != SimDirection::Input) return kStatusBadDevice;
    // Choosing the present default again succeeds without a notification.
    if (m_state->defaultInput != device) {
        m_state->defaultInput = device;
        m_state->postLocked(kSystemObject, {Property::DefaultInputDevice, Scope::Global});
    }
    return kStatusOk;
}

Status SimulatedSystem::deviceForUid(std::string_view uid, DeviceId& out) {
    std::lock_guard lock(m_state->mutex);
    if (Status s = m_state->takeFailureLocked(SimCall::DeviceForUid)) return s;
    if (uid.empty()) return kStatusBadParameter;
    for (const auto& [id, d] : m_state->devices)
        if (d.spec.uid == uid) {
            out = id;
            return kStatusOk;
        }
    return kStatusBadDevice;
}

namespace {
// Shared body of the simple device queries: injected failure, lookup, then fn. fn runs with the
// mutex held, so it must not call anything that locks it. On failure fn is not called and the
// caller's output stays as it was.
template <typename Fn>
Status withDevice(SimulatedSystem::State& state, SimCall call, DeviceId device, Fn fn) {
    std::lock_guard lock(state.mutex);
    if (Status s = state.takeFailureLocked(call)) return s;
    auto it = state.devices.find(device);
    if (it == state.devices.end()) return kStatusBadDevice;
    fn(it->second);
    return kStatusOk;
}
} // namespace

Status SimulatedSystem::deviceUid(DeviceId device, std::string& out) {
    return withDevice(*m_state, SimCall::DeviceUid, device,
                      [&](const SimDevice& d) { out = d.spec.uid; });
}

Status SimulatedSystem::deviceName(DeviceId device, std::string& out) {
    return withDevice(*m_state, SimCall::DeviceName, device,
                      [&](const SimDevice& d) { out = d.spec.name; });
}

Status SimulatedSystem::nominalSampleRate(DeviceId device, double& out) {
    return withDevice(*m_state, SimCall::NominalSampleRate, device,
                      [&](const SimDevice& d) { out = d.spec.sampleRate; });
}

// A device has channels in one scope only; asking for any other gives 0 with kStatusOk.
Status SimulatedSystem::channelCount(DeviceId device, Scope scope, std::uint32_t& out) {
    return withDevice(*m_state, SimCall::ChannelCount, device,
                      [&](const SimDevice& d) { out = scope == d.scope() ? d.spec.channels : 0; });
}

Status SimulatedSystem::transportType(DeviceId device, Transport& out) {
    return withDevice(*m_state, SimCall::TransportType, device,
                      [&](const SimDevice& d) { out = d.spec.transport; });
}

Status SimulatedSystem::isRunningSomewhere(DeviceId device, bool& out) {
    return withDevice(*m_state, SimCall::IsRunningSomewhere, device,
                      [&](const SimDevice& d) { out = d.running(); });
}

// Replaces the earlier refusal for the same module text, so a times of 0 simply lifts it. An empty
// module text is an entry of its own and does not touch those for named modules.
void SimulatedSystem::refuseModuleLoads(std::string module, std::string reason, int times) {
    std::lock_guard lock(m_state->mutex);
    auto& list = m_state->refusals;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ModuleRefusal& r) { return r.module == module; }),
               list.end());
    if (times != 0) list.push_back({std::move(module), std::move(reason), times});
}

// Negative values and NaN become 0. Infinity is kept and means that devices of later modules never
// appear.
void SimulatedSystem::setModuleDeviceDelay(double seconds) {
    std::lock_guard lock(m_state->mutex);
    m_state->moduleDeviceDelay = seconds > 0.0 ? seconds : 0.0;
}

// All waiting loads share the condition variable and go on together when the hold ends.
void SimulatedSystem::holdModuleLoads(bool hold) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->holdLoads = hold;
    }
    m_state->queueChanged.notify_all();
}

std::size_t SimulatedSystem::heldModuleLoads() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->heldLoads;
}

std::vector<SimModule> SimulatedSystem::modules() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->modules;
}

void SimulatedSystem::setSwitchOnConnect(bool on) {
    std::lock_guard lock(m_state->mutex);
    m_state->switchOnConnect = on;
}

// Goes through hold, injected failure and refusals before it looks at the arguments. It then works
// out the device the module brings, if any, and records the module only once nothing can reject
// it.
Status SimulatedSystem::loadModule(std::string_view name, std::string_view arguments,
                                   std::uint32_t& index, std::string& reason) {
    std::unique_lock lock(m_state->mutex);
    if (m_state->holdLoads) {
        ++m_state->heldLoads;
        // Waiting releases the mutex, so the rest of the system stays usable while a load is held.
        m_state->queueChanged.wait(lock, [&] { return !m_state->holdLoads || m_state->stopping; });
        --m_state->heldLoads;
    }
    if (Status s = m_state->takeFailureLocked(SimCall::LoadModule)) return s;
    if (name.empty()) return kStatusBadParameter;
    for (auto it = m_state->refusals.begin(); it != m_state->refusals.end(); ++it) {
        if (!it->module.empty() && it->module != name) continue;
        reason = it->reason;
        // The reason is copied first because it lives in the entry. Erasing ends the use of the
        // iterator, which the return right after respects.
        if (it->remaining > 0 && --it->remaining == 0) m_state->refusals.erase(it);
        return kStatusUnspecified;
    }
    const auto args = parseModuleArguments(arguments);
    const auto text = [&](const char* key, const char* fallback) {
        const auto it = args.find(key);
        return it == args.end() ? std::string(fallback) : it->second;
    };
    std::optional<SimDeviceSpec> spec;
    double masterDue = 0.0; // a late master's due time
    if (name == "module-null-sink") {
        spec.emplace();
        spec->uid = text("sink_name", "null");
        spec->direction = SimDirection::Output;
        spec->sampleRate = numberOr(args, "rate", 48000.0);
        spec->channels = static_cast<std::uint32_t>(numberOr(args, "channels", 2.0));
        // A property list is parsed twice: sink_properties="device.description='My Mic'" first
        // loses the outer quotes, then yields device.description with the value My Mic.
        spec->properties = parseModuleArguments(text("sink_properties", ""));
    } else if (name == "module-remap-source") {
        std::string master = text("master", "");
        const std::string monitor = ".monitor";
        // The suffix counts only when a name stands before it. null.monitor refers to the output
        // device null, and the new source is called null.monitor.remapped unless source_name is
        // given.
        const bool ofMonitor =
            master.size() > monitor.size() &&
            master.compare(master.size() - monitor.size(), monitor.size(), monitor) == 0;
        const std::string masterUid =
            ofMonitor ? master.substr(0, master.size() - monitor.size()) : master;
        const SimDirection masterDirection = ofMonitor ? SimDirection::Output : SimDirection::Input;
        // The master may itself be on its way (a late module): the remap follows it.
        const SimDeviceSpec* m = nullptr;
        if (const SimDevice* d = m_state->findByUidLocked(masterUid)) m = &d->spec;
        // A live device goes first; a pending one is used only when none was found, and its due
        // time is then kept for the remap.
        for (const PendingDevice& p : m_state->pendingDevices)
            if (m == nullptr && p.spec.uid == masterUid) {
                m = &p.spec;
                masterDue = p.due;
            }
        // Also refuses a master of the wrong direction, such as an output named without the
        // suffix.
        if (m == nullptr || m->direction != masterDirection) {
            reason = "Module initialization failed";
            return kStatusUnspecified;
        }
        spec.emplace();
        spec->uid = text("source_name", (master + ".remapped").c_str());
        spec->direction = SimDirection::Input;
        // Rate and channels are copied from the master at load time; later changes to the master
        // do not reach this device.
        spec->sampleRate = m->sampleRate;
        spec->channels = m->channels;
        spec->properties = parseModuleArguments(text("source_properties", ""));
    }
    // Numbers are given out only here, so a rejected load uses none. A module name that matched
    // neither branch is still recorded, just without a device.
    index = m_state->nextModuleIndex++;
    m_state->modules.push_back({index, std::string(name), std::string(arguments)});
    if (spec) {
        spec->transport = Transport::Virtual;
        // The description becomes the device name and leaves the property list. deviceProperty()
        // answers that key from the name, so a later setDeviceName() shows there too.
        const auto description = spec->properties.find("device.description");
        spec->name = description != spec->properties.end() ? description->second : spec->uid;
        if (description != spec->properties.end()) spec->properties.erase(description);
        double delay = m_state->moduleDeviceDelay;
        // Simulated time stands still in real-time mode, so a finite delay would never run out. An
        // infinite one is kept, as never appearing is what it means.
        if (m_state->clock == Clock::RealTime && std::isfinite(delay)) delay = 0.0;
        // A remap never comes before its master. With the master due at 0.5, a remap loaded at 0.2
        // with no delay is due at 0.5, and with a delay of 0.5 at 0.7.
        const double due = std::max(m_state->now + delay, masterDue);
        if (due <= m_state->now)
            m_state->addDeviceLocked(*spec, index);
        else
            m_state->pendingDevices.push_back({due, *spec, index});
    }
    return kStatusOk;
}

// Takes away the module together with its devices, both live ones and those still pending, so none
// can appear after the unload. An unknown index changes nothing.
Status SimulatedSystem::unloadModule(std::uint32_t index) {
    std::lock_guard lock(m_state->mutex);
    if (Status s = m_state->takeFailureLocked(SimCall::UnloadModule)) return s;
    auto& modules = m_state->modules;
    const auto it = std::find_if(modules.begin(), modules.end(),
                                 [&](const SimModule& m) { return m.index == index; });
    if (it == modules.end()) return kStatusUnspecified;
    modules.erase(it);
    auto& pending = m_state->pendingDevices;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const PendingDevice& p) { return p.module == index; }),
                  pending.end());
    // The ids are collected first because removeDeviceLocked() erases from the map this loop
    // walks.
    std::vector<DeviceId> owned;
    for (const auto& [id, d] : m_state->devices)
        if (d.ownerModule == index) owned.push_back(id);
    for (const DeviceId id : owned)
        m_state->removeDeviceLocked(id);
    return kStatusOk;
}

Status SimulatedSystem::deviceOwnerModule(DeviceId device, std::uint32_t& out) {
    return withDevice(*m_state, SimCall::DeviceOwnerModule, device,
                      [&](const SimDevice& d) { out = d.ownerModule; });
}

Status SimulatedSystem::deviceProperty(DeviceId device, std::string_view key, std::string& out) {
    // withDevice() reports only whether the device exists; this tells a missing key from a missing
    // device.
    bool found = false;
    const Status s = withDevice(*m_state, SimCall::DeviceProperty, device, [&](const SimDevice& d) {
        if (key == "device.description") {
            out = d.spec.name;
            found = true;
            return;
        }
        const auto it = d.spec.properties.find(std::string(key));
        if (it == d.spec.properties.end()) return;
        out = it->second;
        found = true;
    });
    if (s != kStatusOk) return s;
    return found ? kStatusOk : kStatusUnknownProperty;
}

Status SimulatedSystem::defaultOutputDevice(DeviceId& out) {
    std::lock_guard lock(m_state->mutex);
    if (Status s = m_state->takeFailureLocked(SimCall::DefaultOutputDevice)) return s;
    out = m_state->defaultOutput;
    return kStatusOk;
}

// Unlike the default input, a change here posts no notification.
Status SimulatedSystem::setDefaultOutputDevice(DeviceId device) {
    std::lock_guard lock(m_state->mutex);
    if (Status s = m_state->takeFailureLocked(SimCall::SetDefaultOutputDevice)) return s;
    const SimDevice* d = m_state->findLocked(device);
    if (d == nullptr || d->spec.direction != SimDirection::Output) return kStatusBadDevice;
    m_state->defaultOutput = device;
    return kStatusOk;
}

// Does not look for duplicates, and does not call the new listener with the present state; it
// hears only of notifications delivered from now on.
Status SimulatedSystem::addListener(DeviceId object, PropertyAddress address, ListenerProc proc,
                                    void* clientData) {
    std::lock_guard lock(m_state->mutex);
    if (Status s = m_state->takeFailureLocked(SimCall::AddListener)) return s;
    if (proc == nullptr) return kStatusBadParameter;
    const bool system =
        address.property == Property::Devices || address.property == Property::DefaultInputDevice;
    // The two system properties belong to kSystemObject and all others to a device. Devices on a
    // device id is refused, and so is IsAlive on kSystemObject.
    if (system != (object == kSystemObject)) return kStatusUnknownProperty;
    if (!system && m_state->findLocked(object) == nullptr) return kStatusBadDevice;
    m_state->listeners.push_back({object, address, proc, clientData});
    return kStatusOk;
}

// When called from outside a listener, the removed listener is neither running nor about to run
// for this registration once this returns Ok, so its clientData can then be released.
Status SimulatedSystem::removeListener(DeviceId object, PropertyAddress address, ListenerProc proc,
                                       void* clientData) {
    {
        std::lock_guard lock(m_state->mutex);
        if (Status s = m_state->takeFailureLocked(SimCall::RemoveListener)) return s;
        auto& list = m_state->listeners;
        const auto it = std::find_if(list.begin(), list.end(), [&](const Registration& r) {
            return r.object == object && r.address == address && r.proc == proc &&
                   r.clientData == clientData;
        });
        if (it == list.end()) return kStatusUnknownProperty;
        // The mutex is given up right after the erase. The wait below must not hold it, since a
        // running listener may need it to finish.
        list.erase(it);
    }
    // Wait out a delivery in flight that may still call the removed listener.
    if (!tDelivering) std::lock_guard wait(m_state->dispatchMutex);
    return kStatusOk;
}

// Waits until the notifications queued so far have been delivered. Called from a listener it
// returns at once, as it would otherwise wait for itself.
void SimulatedSystem::settle() {
    if (tDelivering) return;
    if (m_state->clock == Clock::Manual) {
        // Delivers on the calling thread until the queue is empty, including what the listeners
        // themselves post on the way.
        while (m_state->deliverOne()) {
        }
        return;
    }
    std::unique_lock lock(m_state->mutex);
    // Only notifications posted up to now are awaited. The queue is first in, first out, so
    // reaching this total means they have all been handled, while later ones may still be open.
    const std::uint64_t target = m_state->posted;
    m_state->queueChanged.wait(lock,
                               [&] { return m_state->delivered >= target || m_state->stopping; });
}

// The unit gets a share of the State and stays usable as an object even after this system is
// destroyed. On an injected failure out is left untouched.
Status SimulatedSystem::createUnit(UnitKind kind, std::unique_ptr<IoUnit>& out) {
    if (Status s = m_state->takeFailure(SimCall::CreateUnit)) return s;
    out = std::make_unique<SimUnit>(m_state, kind);
    return kStatusOk;
}

} // namespace calmora::audio
