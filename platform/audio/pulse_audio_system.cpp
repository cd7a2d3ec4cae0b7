/*
 * Implements the audio system on the libpulse client API. PulseSystem answers queries through a
 * shared PulseCore, whose requests block the caller until a callback on the connection's loop
 * thread has filled in the result. The core's notification thread wakes on server events, compares
 * a new snapshot of the server with the last one, calls the listeners with the differences, and
 * reconnects while the server is away. Each PulseUnit opens a connection of its own, whose loop
 * thread runs the audio callbacks. The loop's lock comes first in the lock order: the wait and
 * notify mutexes may be taken under it, not the reverse.
 */
#include "platform/audio/pulse_audio_system.h"

#include <pulse/pulseaudio.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace calmora::audio {

namespace {

using namespace std::chrono_literals;

// A playback stream's queue at the server, in cycles: two, one more after each time the server
// ran dry (to at most eight), one less again after each ten seconds in which it did not.
constexpr std::uint32_t kQueueCycles = 2;
constexpr std::uint32_t kMaxQueueCycles = 8;

// How long a query or a connection attempt may wait for the server before it fails with '!tmo'.
constexpr auto kServerTimeout = 3s;
constexpr auto kReconnectInterval = 500ms;

// True on the notification thread while it runs listeners. removeListener() and settle() test it,
// because both would otherwise wait for the very thread they run on.
thread_local bool tDelivering = false;

// Gives the calling thread a real-time round-robin priority when the process may have one (root,
// or an RTPRIO limit): a stream's thread must answer the server within a few milliseconds, which
// an ordinary thread on a busy machine does not. Without the right the thread stays as it is.
void raiseStreamThreadPriority() noexcept {
    int priority = 12;
    rlimit limit{};
    // The limit caps the request: a soft limit of 5 asks for 5, one of 99 leaves 12. With a limit
    // of 0 the value stays 12 too, and the call below then succeeds only for a privileged process.
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur > 0 && static_cast<rlim_t>(priority) > limit.rlim_cur) {
        priority = static_cast<int>(limit.rlim_cur);
    }
    sched_param param{};
    param.sched_priority =
        std::clamp(priority, sched_get_priority_min(SCHED_RR), sched_get_priority_max(SCHED_RR));
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

// ---------------------------------------------------------------------------------------------
// One connection: a threaded main loop with a context. Every libpulse call on it happens with the
// loop's lock held; waits for answers happen without it, on `cv`, with a timeout.

class PaLink {
public:
    // A failure leaves m_loop null, which hasLoop() reports and connect() answers with '!mem'. The
    // constructor does not connect.
    explicit PaLink(const char* threadName) {
        m_loop = pa_threaded_mainloop_new();
        if (m_loop == nullptr) return;
        pa_threaded_mainloop_set_name(m_loop, threadName);
        if (pa_threaded_mainloop_start(m_loop) < 0) {
            pa_threaded_mainloop_free(m_loop);
            m_loop = nullptr;
        }
    }
    ~PaLink() {
        if (m_loop == nullptr) return;
        lock();
        dropContextLocked();
        unlock();
        // Stopped only after the unlock: the stop waits for the loop thread, and that thread needs
        // the lock to finish.
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }
    PaLink(const PaLink&) = delete;
    PaLink& operator=(const PaLink&) = delete;

    void lock() { pa_threaded_mainloop_lock(m_loop); }
    void unlock() { pa_threaded_mainloop_unlock(m_loop); }
    bool hasLoop() const { return m_loop != nullptr; }
    // The suffix Locked marks methods whose caller must hold the loop's lock. The pointer is good
    // only until the unlock, since another thread may then drop the context.
    pa_context* contextLocked() const { return m_context; }
    bool readyLocked() const {
        return m_context != nullptr && pa_context_get_state(m_context) == PA_CONTEXT_READY;
    }

    // Connects a new context (dropping the old one) and waits until it is ready.
    Status connect() {
        if (m_loop == nullptr) return kStatusNoMemory;
        lock();
        dropContextLocked();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Calmora");
        if (m_context == nullptr) {
            unlock();
            return kStatusNoMemory;
        }
        // Installed before connecting, since pa_context_connect() already reports the first state
        // change. Otherwise the wait below would read the state left by the previous context and
        // give up at once.
        pa_context_set_state_callback(m_context, &PaLink::onContextState, this);
        // The null server name leaves the choice of server to libpulse and its environment;
        // NOAUTOSPAWN keeps it from launching a daemon when none is running.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContextLocked();
            unlock();
            return kStatusServerUnavailable;
        }
        // Remembered for the check after the wait: the lock is free during the wait, so another
        // thread may have dropped or replaced the context.
        pa_context* context = m_context;
        unlock();
        std::unique_lock wait(m_waitMutex);
        // Ends early on success and on failure alike. `settled` is false only when the time ran
        // out, which selects '!tmo' instead of '!srv' below.
        const bool settled = m_cv.wait_for(wait, kServerTimeout, [&] {
            const pa_context_state_t s = m_contextState.load();
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        wait.unlock();
        lock();
        const bool ready = m_context == context && readyLocked();
        if (!ready) dropContextLocked();
        unlock();
        if (ready) return kStatusOk;
        return settled ? kStatusServerUnavailable : kStatusTimedOut;
    }

    // Drops the context and forgets onStateChange: no callback of ours runs afterwards.
    void disconnect() {
        if (m_loop == nullptr) return;
        lock();
        dropContextLocked();
        onStateChange = nullptr;
        unlock();
    }

    // Waits (without the loop's lock) until `done()` holds, the context fails, or the timeout.
    // Returns kStatusOk, '!srv' or '!tmo'.
    template <typename Done> Status waitFor(std::uint64_t generation, Done done) {
        // `done` is called with the wait mutex held, so it should only read flags and must not
        // call generation() or signal(), which lock the same mutex.
        std::unique_lock wait(m_waitMutex);
        // The caller has to read `generation` before it issues the request. A connection lost in
        // between then shows as a different number, and the wait ends at once instead of running
        // to its timeout.
        const bool finished = m_cv.wait_for(wait, kServerTimeout,
                                            [&] { return done() || m_generation != generation; });
        // Tested before the reason for waking, so that an answer which came together with the loss
        // of the connection still counts.
        if (done()) return kStatusOk;
        return finished ? kStatusServerUnavailable : kStatusTimedOut;
    }
    // Changes whenever the connection is lost or dropped. One loss may add two (the state
    // callback, then the drop), so compare for inequality only.
    std::uint64_t generation() {
        std::lock_guard wait(m_waitMutex);
        return m_generation;
    }
    // Wakes waiters after `mark` ran under the wait mutex. Called from libpulse callbacks.
    template <typename Mark> void signal(Mark mark) {
        {
            // Changing the flags under the mutex closes the gap between a waiter's test and its
            // sleep, in which the notification would be lost.
            std::lock_guard wait(m_waitMutex);
            mark();
        }
        m_cv.notify_all();
    }

    // Runs one request: `issue(context)` starts the operation (its callback must call
    // signal() after filling `done`); waits for it. Returns '!srv' without a connection.
    template <typename Issue, typename Done> Status request(Issue issue, Done done) {
        lock();
        if (!readyLocked()) {
            unlock();
            return kStatusServerUnavailable;
        }
        // Read under the same hold of the loop's lock as the readiness check and the issue, so the
        // answer's callback cannot run in between and a later loss cannot be missed.
        const std::uint64_t gen = generation();
        pa_operation* op = issue(m_context);
        unlock();
        // Without an operation no callback will follow, so there is nothing to wait for.
        if (op == nullptr) return kStatusUnspecified;
        Status status = waitFor(gen, done);
        lock();
        // Under the loop's lock the callback is either finished or will never run.
        if (status != kStatusOk) {
            std::lock_guard wait(m_waitMutex);
            if (done()) status = kStatusOk;
        }
        // After the cancel libpulse no longer calls the callback, whose result object lives on the
        // caller's stack and is about to go. The server may still carry out the request.
        if (status != kStatusOk) pa_operation_cancel(op);
        pa_operation_unref(op);
        // The unchanged generation shows that the silent connection is the one this request used;
        // a newer one must not be dropped for it. The drop raises the generation, so other waiters
        // on this link fail right away as well.
        if (status == kStatusTimedOut && m_context != nullptr && generation() == gen) {
            // A server that does not answer counts as gone: later calls fail at once instead of
            // each waiting out its own timeout, and the owner reconnects in the background.
            dropContextLocked();
            // dropContextLocked() has detached the state callback, so the owner has to be told by
            // hand.
            if (onStateChange) onStateChange(PA_CONTEXT_FAILED);
        }
        unlock();
        return status;
    }

    // Called (from the loop thread) whenever the context's state changes; may be replaced.
    std::function<void(pa_context_state_t)> onStateChange;

private:
    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<PaLink*>(userdata);
        const pa_context_state_t state = pa_context_get_state(c);
        // State and generation change together under the wait mutex, so a waiter cannot see one
        // without the other. onStateChange is called once that mutex is free again.
        self->signal([&] {
            self->m_contextState = state;
            if (!PA_CONTEXT_IS_GOOD(state)) ++self->m_generation;
        });
        if (self->onStateChange) self->onStateChange(state);
    }
    void dropContextLocked() {
        if (m_context == nullptr) return;
        // Detached first, so that the disconnect does not come back through onContextState(). The
        // state and the generation are then set by hand below, which wakes the waiters.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
        signal([&] {
            m_contextState = PA_CONTEXT_TERMINATED;
            ++m_generation;
        });
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    // Guards m_generation and the `done` flags of requests in flight. It is taken after the loop's
    // lock, never before it.
    std::mutex m_waitMutex;
    std::condition_variable m_cv;
    std::atomic<pa_context_state_t> m_contextState{PA_CONTEXT_UNCONNECTED};
    std::uint64_t m_generation = 0;
};

// ---------------------------------------------------------------------------------------------
// Device records read from the server.

struct DeviceRecord {
    DeviceId id = kNoDevice;
    std::string name;
    std::string description;
    double rate = 0.0;
    std::uint32_t channels = 0;
    // The positions of the device's channels. A capture unit asks for the leading part of this map
    // to get the first channels without remixing.
    pa_channel_map map{};
    Transport transport = Transport::Unknown;
    bool monitor = false; // a sink's monitor source: not a device of its own
};

// The form factor is looked at before the bus, so an internal device attached over USB counts as
// BuiltIn. A bus of another name, "pci" for instance, gives Unknown.
Transport transportFrom(pa_proplist* props) {
    const char* formFactor = pa_proplist_gets(props, PA_PROP_DEVICE_FORM_FACTOR);
    if (formFactor != nullptr && std::strcmp(formFactor, "internal") == 0)
        return Transport::BuiltIn;
    const char* bus = pa_proplist_gets(props, PA_PROP_DEVICE_BUS);
    if (bus == nullptr) return Transport::Virtual;
    if (std::strcmp(bus, "usb") == 0) return Transport::Usb;
    if (std::strcmp(bus, "bluetooth") == 0) return Transport::Bluetooth;
    return Transport::Unknown;
}

// Copies everything out of the libpulse structure, which is valid only while its callback runs.
// One template serves sources and sinks because both structures name these fields alike.
template <typename Info> DeviceRecord recordFrom(const Info& i, DeviceId id) {
    DeviceRecord r;
    r.id = id;
    r.name = i.name != nullptr ? i.name : "";
    r.description = i.description != nullptr ? i.description : "";
    r.rate = static_cast<double>(i.sample_spec.rate);
    r.channels = i.sample_spec.channels;
    r.map = i.channel_map;
    r.transport = transportFrom(i.proplist);
    return r;
}

// Result of one device request, kept on the requester's stack. The loop thread fills `records`
// first and sets `ok` and `done` last, under the link's wait mutex; the requester reads it once
// `done` holds.
struct RecordList {
    std::vector<DeviceRecord> records;
    bool done = false;
    bool ok = false;
    PaLink* link = nullptr;
};

// Runs once per source with `eol` 0, then once more to close: `eol` is positive at the end of the
// list and negative on an error, such as an index that no source has. Only the closing call wakes
// the requester.
void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    auto* list = static_cast<RecordList*>(userdata);
    if (eol == 0 && i != nullptr) {
        DeviceRecord r = recordFrom(*i, inputDeviceId(i->index));
        // A source that monitors no sink holds the invalid index here. Monitors are marked and
        // left for the callers to filter out.
        r.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
        list->records.push_back(std::move(r));
        return;
    }
    list->link->signal([&] {
        list->ok = eol > 0;
        list->done = true;
    });
}

// Follows the same protocol as onSourceInfo(); a sink is not a monitor, so that flag keeps its
// default.
void onSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    auto* list = static_cast<RecordList*>(userdata);
    if (eol == 0 && i != nullptr) {
        list->records.push_back(recordFrom(*i, outputDeviceId(i->index)));
        return;
    }
    list->link->signal([&] {
        list->ok = eol > 0;
        list->done = true;
    });
}

struct ServerInfo {
    std::string defaultSource;
    bool done = false;
    bool ok = false;
    PaLink* link = nullptr;
};

// The answer comes in a single call instead of a list. A null structure means that the request
// failed and leaves `ok` false.
void onServerInfo(pa_context*, const pa_server_info* i, void* userdata) {
    auto* info = static_cast<ServerInfo*>(userdata);
    info->link->signal([&] {
        if (i != nullptr) {
            info->defaultSource = i->default_source_name != nullptr ? i->default_source_name : "";
            info->ok = true;
        }
        info->done = true;
    });
}

// Uncorked streams per device index.
struct StreamCounts {
    // Has an entry only for a device with at least one uncorked stream, so the presence of a key
    // already answers whether the device is running. The key is the server's index, not a
    // DeviceId.
    std::map<std::uint32_t, std::uint32_t> perDevice;
    bool done = false;
    bool ok = false;
    PaLink* link = nullptr;
};

// Source outputs are the server's recording streams. A corked one is paused and adds nothing.
void onSourceOutputInfo(pa_context*, const pa_source_output_info* i, int eol, void* userdata) {
    auto* counts = static_cast<StreamCounts*>(userdata);
    if (eol == 0 && i != nullptr) {
        if (!i->corked) ++counts->perDevice[i->source];
        return;
    }
    counts->link->signal([&] {
        counts->ok = eol > 0;
        counts->done = true;
    });
}

void onSinkInputInfo(pa_context*, const pa_sink_input_info* i, int eol, void* userdata) {
    auto* counts = static_cast<StreamCounts*>(userdata);
    if (eol == 0 && i != nullptr) {
        if (!i->corked) ++counts->perDevice[i->sink];
        return;
    }
    counts->link->signal([&] {
        counts->ok = eol > 0;
        counts->done = true;
    });
}

struct SuccessResult {
    bool done = false;
    bool ok = false;
    PaLink* link = nullptr;
};

// Shared by requests that answer with a bare success flag. `done` with `ok` false means that the
// server refused, as opposed to not answering.
void onSuccess(pa_context*, int success, void* userdata) {
    auto* result = static_cast<SuccessResult*>(userdata);
    result->link->signal([&] {
        result->ok = success != 0;
        result->done = true;
    });
}

// What the notification thread compares between two looks at the server.
struct DeviceState {
    double rate = 0.0;
    std::uint32_t channels = 0;
    // Selects the scope under which diff() reports a change of the channel count.
    bool input = true;
    bool running = false;
};
struct Snapshot {
    std::map<DeviceId, DeviceState> devices; // ordered: inputs, then outputs
    DeviceId defaultInput = kNoDevice;
};

// All four fields together identify a registration. removeListener() erases the first exact match,
// so one that was added twice has to be removed twice.
struct Registration {
    DeviceId object;
    PropertyAddress address;
    ListenerProc proc;
    void* clientData;
};

// ---------------------------------------------------------------------------------------------
// The query connection, the listeners and the notification thread; shared with the units.

class PulseCore {
public:
    PulseCore() : m_link("calmora-pulse") {
        // In place before the first connection attempt, so that a loss right after connecting is
        // noticed. A missing server is no error here: the core starts with an empty snapshot and
        // the notification thread keeps trying.
        m_link.onStateChange = [this](pa_context_state_t state) {
            if (!PA_CONTEXT_IS_GOOD(state)) markChanged(); // lost: the notifier reconnects
        };
        // This snapshot is the baseline for the first comparison; without it the devices already
        // present would be reported as a changed list.
        if (connectAndSubscribe() == kStatusOk) m_last = takeSnapshot().value_or(Snapshot{});
        // Started last, since the thread uses the link and m_last from its first turns.
        m_notifier = std::thread([this] { notifierLoop(); });
    }
    ~PulseCore() {
        {
            std::lock_guard lock(m_notifyMutex);
            m_stopping = true;
        }
        m_notifyCv.notify_all();
        // Joined before the link is silenced, since a notifier in the middle of a turn still uses
        // the connection and may even renew it.
        if (m_notifier.joinable()) m_notifier.join();
        // The loop thread outlives the members below until m_link goes: silence it first.
        m_link.disconnect();
    }

    // --- queries -------------------------------------------------------------------------------
    Status sources(std::vector<DeviceRecord>& out) { return list(out, true); }
    Status sinks(std::vector<DeviceRecord>& out) { return list(out, false); }

    // Asks the server anew on each call. The high bit of the id selects sink or source and the
    // rest gives the index: 0x80000003 asks for sink 2, id 3 for source 2.
    Status record(DeviceId id, DeviceRecord& out) {
        if (!isInputDeviceId(id) && !isOutputDeviceId(id)) return kStatusBadDevice;
        RecordList result;
        result.link = &m_link;
        const std::uint32_t index = serverIndexOf(id);
        const Status s = m_link.request(
            [&](pa_context* c) {
                return isInputDeviceId(id)
                           ? pa_context_get_source_info_by_index(c, index, onSourceInfo, &result)
                           : pa_context_get_sink_info_by_index(c, index, onSinkInfo, &result);
            },
            [&] { return result.done; });
        if (s != kStatusOk) return s;
        // The round trip worked, yet the server has no such index, or it belongs to a monitor,
        // which this layer does not count as a device.
        if (!result.ok || result.records.empty() || result.records.front().monitor)
            return kStatusBadDevice;
        out = std::move(result.records.front());
        return kStatusOk;
    }

    Status recordByName(const std::string& name, bool input, DeviceRecord& out) {
        RecordList result;
        result.link = &m_link;
        const Status s = m_link.request(
            [&](pa_context* c) {
                return input
                           ? pa_context_get_source_info_by_name(c, name.c_str(), onSourceInfo,
                                                                &result)
                           : pa_context_get_sink_info_by_name(c, name.c_str(), onSinkInfo, &result);
            },
            [&] { return result.done; });
        if (s != kStatusOk) return s;
        // The server resolves aliases such as "@DEFAULT_SOURCE@": only an exact name counts.
        if (!result.ok || result.records.empty() || result.records.front().monitor ||
            result.records.front().name != name)
            return kStatusBadDevice;
        out = std::move(result.records.front());
        return kStatusOk;
    }

    Status serverInfo(ServerInfo& info) {
        info.link = &m_link;
        const Status s = m_link.request(
            [&](pa_context* c) { return pa_context_get_server_info(c, onServerInfo, &info); },
            [&] { return info.done; });
        if (s != kStatusOk) return s;
        return info.ok ? kStatusOk : kStatusUnspecified;
    }

    Status defaultInput(DeviceId& out) {
        ServerInfo info;
        // Success is 0, so a status tests true exactly when it is a failure; other methods here
        // rely on the same form.
        if (Status s = serverInfo(info)) return s;
        if (info.defaultSource.empty()) {
            out = kNoDevice;
            return kStatusOk;
        }
        DeviceRecord r;
        // The server gives its default by name, and a second request turns the name into an id, so
        // the source can vanish between the two.
        const Status s = recordByName(info.defaultSource, true, r);
        if (s == kStatusBadDevice) { // a monitor or a vanished source: no input device
            out = kNoDevice;
            return kStatusOk;
        }
        if (s != kStatusOk) return s;
        out = r.id;
        return kStatusOk;
    }

    Status setDefaultSource(const std::string& name) {
        SuccessResult result;
        result.link = &m_link;
        const Status s = m_link.request(
            [&](pa_context* c) {
                return pa_context_set_default_source(c, name.c_str(), onSuccess, &result);
            },
            [&] { return result.done; });
        if (s != kStatusOk) return s;
        return result.ok ? kStatusOk : kStatusUnspecified;
    }

    // `inputs` selects recording streams counted per source, otherwise playing streams counted per
    // sink. The two need separate results, because sources and sinks are numbered independently.
    Status streamCounts(bool inputs, StreamCounts& counts) {
        counts.link = &m_link;
        const Status s = m_link.request(
            [&](pa_context* c) {
                return inputs
                           ? pa_context_get_source_output_info_list(c, onSourceOutputInfo, &counts)
                           : pa_context_get_sink_input_info_list(c, onSinkInputInfo, &counts);
            },
            [&] { return counts.done; });
        if (s != kStatusOk) return s;
        return counts.ok ? kStatusOk : kStatusUnspecified;
    }

    // The query connection, for the module and default-output requests below.
    PaLink& link() { return m_link; }

    // --- listeners -------------------------------------------------------------------------------
    void addListener(const Registration& r) {
        std::lock_guard lock(m_listenersMutex);
        m_listeners.push_back(r);
    }
    bool removeListener(const Registration& r) {
        {
            std::lock_guard lock(m_listenersMutex);
            const auto it =
                std::find_if(m_listeners.begin(), m_listeners.end(), [&](const auto& x) {
                    return x.object == r.object && x.address == r.address && x.proc == r.proc &&
                           x.clientData == r.clientData;
                });
            if (it == m_listeners.end()) return false;
            m_listeners.erase(it);
        }
        if (!tDelivering) std::lock_guard wait(m_dispatchMutex);
        return true;
    }

    void settle() {
        if (tDelivering) return;
        // A round trip: every event the server sent before its answer has been received then.
        ServerInfo info;
        serverInfo(info);
        std::unique_lock lock(m_notifyMutex);
        // Fixed once, so that events which keep arriving cannot prolong the wait. The notification
        // thread raises m_processedSeq only after its listeners have run, so reaching the target
        // means delivered, not just seen.
        const std::uint64_t target = m_eventSeq;
        m_notifyCv.wait_for(lock, kServerTimeout,
                            [&] { return m_stopping || m_processedSeq >= target; });
    }

private:
    Status list(std::vector<DeviceRecord>& out, bool input) {
        RecordList result;
        result.link = &m_link;
        const Status s = m_link.request(
            [&](pa_context* c) {
                return input ? pa_context_get_source_info_list(c, onSourceInfo, &result)
                             : pa_context_get_sink_info_list(c, onSinkInfo, &result);
            },
            [&] { return result.done; });
        if (s != kStatusOk) return s;
        if (!result.ok) return kStatusUnspecified;
        // Replaced only now, so a failed query leaves the caller's vector as it was.
        out.clear();
        for (DeviceRecord& r : result.records)
            if (!r.monitor) out.push_back(std::move(r));
        return kStatusOk;
    }

    // Only counts: what the event was about is not kept, since the notifier reads the whole state
    // anyway. Several events that arrive during one look are covered by a single further look.
    void markChanged() {
        {
            std::lock_guard lock(m_notifyMutex);
            ++m_eventSeq;
        }
        m_notifyCv.notify_all();
    }

    static void onSubscription(pa_context*, pa_subscription_event_type_t, std::uint32_t,
                               void* userdata) {
        static_cast<PulseCore*>(userdata)->markChanged();
    }

    Status connectAndSubscribe() {
        if (Status s = m_link.connect()) return s;
        m_link.lock();
        if (pa_context* c = m_link.contextLocked()) {
            // A subscription ends with its connection, so each new context has to subscribe again.
            pa_context_set_subscribe_callback(c, &PulseCore::onSubscription, this);
            // Stream events are included because IsRunningSomewhere depends on them, server events
            // because the default input does.
            const auto mask = static_cast<pa_subscription_mask_t>(
                PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr))
                pa_operation_unref(op);
        }
        m_link.unlock();
        // A change made before the subscription took effect sends no event, so one look is
        // requested by hand.
        markChanged();
        return kStatusOk;
    }

    // Takes the loop's lock, so it must not be called with m_notifyMutex held: markChanged() takes
    // the two in the opposite order, and the threads could block each other.
    bool connected() {
        m_link.lock();
        const bool ready = m_link.readyLocked();
        m_link.unlock();
        return ready;
    }

    // The server's state as the listeners see it; nothing when a query failed.
    std::optional<Snapshot> takeSnapshot() {
        std::vector<DeviceRecord> in;
        std::vector<DeviceRecord> out;
        StreamCounts recorders;
        StreamCounts players;
        ServerInfo info;
        // Five requests, so the state may change between them; such a change sends an event of its
        // own and makes the notifier look again. One failure gives up the whole snapshot, since a
        // partial one would make devices seem removed.
        if (sources(in) || sinks(out) || streamCounts(true, recorders) ||
            streamCounts(false, players) || serverInfo(info))
            return std::nullopt;
        Snapshot snap;
        for (const DeviceRecord& r : in) {
            snap.devices[r.id] = {r.rate, r.channels, true,
                                  recorders.perDevice.count(serverIndexOf(r.id)) > 0};
            // Matched against the filtered list, so a default that names a monitor leaves
            // defaultInput at kNoDevice.
            if (r.name == info.defaultSource) snap.defaultInput = r.id;
        }
        for (const DeviceRecord& r : out)
            snap.devices[r.id] = {r.rate, r.channels, false,
                                  players.perDevice.count(serverIndexOf(r.id)) > 0};
        return snap;
    }

    void deliver(const std::vector<std::pair<DeviceId, PropertyAddress>>& changes) {
        for (const auto& [object, address] : changes) {
            // Copied anew for each change, so that the listeners mutex is free while the
            // procedures run. A listener added meanwhile takes part from the next change on.
            std::vector<Registration> targets;
            {
                std::lock_guard lock(m_listenersMutex);
                // The whole address is compared, scope included: a listener for
                // StreamConfiguration under the Global scope matches nothing, because diff()
                // reports that property as Input or Output.
                for (const Registration& r : m_listeners)
                    if (r.object == object && r.address == address) targets.push_back(r);
            }
            std::lock_guard dispatch(m_dispatchMutex);
            tDelivering = true;
            for (const Registration& r : targets)
                r.proc(object, address, r.clientData);
            tDelivering = false;
        }
    }

    // Lists the changes in a fixed order: removed devices, the device list, the default input,
    // then the properties of devices found in both snapshots.
    static std::vector<std::pair<DeviceId, PropertyAddress>> diff(const Snapshot& before,
                                                                  const Snapshot& after) {
        std::vector<std::pair<DeviceId, PropertyAddress>> changes;
        // The size alone misses a swap: {1, 2} becoming {1, 3} keeps the size at 2, and only the
        // missing id 2 sets the flag. With equal sizes and nothing missing, the two sets are the
        // same.
        bool listChanged = before.devices.size() != after.devices.size();
        for (const auto& [id, state] : before.devices)
            if (after.devices.count(id) == 0) {
                changes.push_back({id, {Property::IsAlive, Scope::Global}});
                listChanged = true;
            }
        if (listChanged) changes.push_back({kSystemObject, {Property::Devices, Scope::Global}});
        if (before.defaultInput != after.defaultInput)
            changes.push_back({kSystemObject, {Property::DefaultInputDevice, Scope::Global}});
        for (const auto& [id, now] : after.devices) {
            const auto it = before.devices.find(id);
            // A new device has nothing to compare with; the list change already covers it.
            if (it == before.devices.end()) continue;
            const DeviceState& was = it->second;
            if (was.rate != now.rate)
                changes.push_back({id, {Property::NominalSampleRate, Scope::Global}});
            if (was.channels != now.channels)
                changes.push_back(
                    {id,
                     {Property::StreamConfiguration, now.input ? Scope::Input : Scope::Output}});
            if (was.running != now.running)
                changes.push_back({id, {Property::IsRunningSomewhere, Scope::Global}});
        }
        return changes;
    }

    // One turn waits for a reason to look, looks, delivers, and only then marks the events as
    // handled. Online the reason is a new event; offline it is the end of the reconnect interval,
    // so this thread is the one that restores the connection.
    void notifierLoop() {
        std::unique_lock lock(m_notifyMutex);
        for (;;) {
            // The notify mutex is given up around connected(), which takes the loop's lock. An
            // event in that gap is not lost, since the wait below tests the counters before it
            // sleeps.
            const bool online = [&] {
                lock.unlock();
                const bool c = connected();
                lock.lock();
                return c;
            }();
            if (online)
                m_notifyCv.wait(lock, [&] { return m_stopping || m_eventSeq != m_processedSeq; });
            else
                m_notifyCv.wait_for(lock, kReconnectInterval, [&] { return m_stopping; });
            if (m_stopping) return;
            // Read before the snapshot is taken: an event that arrives during the queries gets a
            // higher number and causes another turn. Read afterwards, it could mark a change as
            // handled that the snapshot missed.
            const std::uint64_t seq = m_eventSeq;
            lock.unlock();
            if (!connected()) connectAndSubscribe();
            std::optional<Snapshot> next;
            if (connected())
                next = takeSnapshot();
            else
                next = Snapshot{}; // the server is gone: so are its devices
            // Without a snapshot, because a query failed, m_last stays as it is and the changes
            // show up in a later comparison.
            if (next) {
                deliver(diff(m_last, *next));
                m_last = std::move(*next);
            }
            const bool offline = !connected(); // the loop's lock is never taken under ours
            lock.lock();
            // A failed look on a live connection leaves the number where it was, so the next turn
            // does not sleep and tries again. Offline, the events count as handled, so that
            // settle() does not wait for a server that is gone.
            if (next || offline) m_processedSeq = std::max(m_processedSeq, seq);
            m_notifyCv.notify_all();
        }
    }

    PaLink m_link;
    std::mutex m_listenersMutex;
    std::vector<Registration> m_listeners;
    std::mutex m_dispatchMutex; // held while listeners run

    std::mutex m_notifyMutex;
    std::condition_variable m_notifyCv;
    // The numbers of the last event noted and, below, of the last one handled, both under
    // m_notifyMutex. While they differ the notifier has work.
    std::uint64_t m_eventSeq = 0;
    std::uint64_t m_processedSeq = 0;
    bool m_stopping = false;
    Snapshot m_last; // notification thread only (and the constructor)
    std::thread m_notifier;
};

// ---------------------------------------------------------------------------------------------
// I/O unit: its own connection and main loop; the loop's thread runs the callbacks.

class PulseUnit final : public IoUnit {
public:
    // Sharing the core keeps it and its query connection alive while a unit exists, even after the
    // system object has gone.
    PulseUnit(std::shared_ptr<PulseCore> core, UnitKind kind)
        : m_core(std::move(core)), m_kind(kind) {}
    ~PulseUnit() override {
        halt();
        // Ends the loop thread while the buffers still exist. Left to the members' own
        // destruction, the buffers would go first, as they are declared later.
        m_link.reset();
    }

    UnitKind kind() const noexcept override { return m_kind; }

    Status setDevice(DeviceId device) override {
        if (m_initialised) return kStatusWrongState;
        const bool wanted =
            m_kind == UnitKind::Capture ? isInputDeviceId(device) : isOutputDeviceId(device);
        if (!wanted) return kStatusBadDevice;
        DeviceRecord r;
        if (Status s = m_core->record(device, r)) return s;
        m_device = device;
        // Kept until the next setDevice(): start() connects by this record's name and takes the
        // channel map from it.
        m_deviceRecord = std::move(r);
        return kStatusOk;
    }

    Status deviceFormat(StreamFormat& out) override {
        if (m_device == kNoDevice) return kStatusBadDevice;
        // Asked afresh instead of read from m_deviceRecord, so a changed rate shows and a vanished
        // device gives '!dev'.
        DeviceRecord r;
        if (Status s = m_core->record(m_device, r)) return s;
        out = {r.rate, r.channels};
        return kStatusOk;
    }

    Status setClientFormat(const StreamFormat& format) override {
        if (m_initialised) return kStatusWrongState;
        if (!isClientFormatInRange(format)) return kStatusUnsupportedFormat;
        // Only capture is tied to the device's rate, which needs the device to be set first. For a
        // 44,100 Hz device a client rate of 44,100.4 passes and 44,100.6 is refused.
        if (m_kind == UnitKind::Capture) {
            StreamFormat device;
            if (Status s = deviceFormat(device)) return s;
            if (std::abs(device.sampleRate - format.sampleRate) > 0.5)
                return kStatusUnsupportedFormat;
        }
        m_client = format;
        return kStatusOk;
    }

    Status setMaxFrames(std::uint32_t frames) override {
        if (m_initialised) return kStatusWrongState;
        if (!isUnitFrameCountInRange(frames)) return kStatusBadParameter;
        m_maxFrames = frames;
        return kStatusOk;
    }

    Status setBufferFrames(std::uint32_t frames) override {
        if (!isUnitFrameCountInRange(frames)) return kStatusBadParameter;
        // Accepted in any state but read only by start(), so a running stream keeps its size until
        // it is started again.
        m_bufferFrames = frames;
        return kStatusOk;
    }

    Status setInputProc(InputProc proc, void* context) override {
        if (m_initialised || m_kind != UnitKind::Capture) return kStatusWrongState;
        // A null procedure is accepted here and refused by initialise().
        m_inputProc = proc;
        m_context = context;
        return kStatusOk;
    }

    Status setRenderProc(RenderProc proc, void* context) override {
        if (m_initialised || m_kind != UnitKind::Playback) return kStatusWrongState;
        m_renderProc = proc;
        m_context = context;
        return kStatusOk;
    }

    Status initialise() override {
        if (m_initialised) return kStatusOk;
        if (m_device == kNoDevice) return kStatusBadDevice;
        if (m_kind == UnitKind::Capture ? m_inputProc == nullptr : m_renderProc == nullptr)
            return kStatusWrongState;
        // Zero channels means that no client format was set, since setClientFormat() accepts no
        // fewer than one. Capture then takes the format the device had at setDevice(); playback
        // has no such default.
        if (m_client.channels == 0) {
            if (m_kind == UnitKind::Playback) return kStatusUnsupportedFormat;
            m_client = {m_deviceRecord.rate, m_deviceRecord.channels};
        }
        // Held in a local pointer until the connection stands, so that a failure leaves the unit
        // uninitialised and without a link.
        auto link = std::make_unique<PaLink>(m_kind == UnitKind::Capture ? "calmora-capture"
                                                                         : "calmora-playback");
        if (!link->hasLoop()) return kStatusNoMemory;
        if (Status s = link->connect()) return s;
        // The callbacks' sample storage is allocated here, one array per channel: 2 channels with
        // 4,096 frames make two arrays of 16 KiB. The pointers hold because m_buffers is not
        // resized while the unit is initialised.
        m_buffers.assign(m_client.channels, std::vector<float>(m_maxFrames, 0.0f));
        m_pointers.clear();
        for (auto& b : m_buffers)
            m_pointers.push_back(b.data());
        m_link = std::move(link);
        m_prioritySet = false; // a new loop thread
        m_initialised = true;
        return kStatusOk;
    }

    Status uninitialise() override {
        if (m_started) return kStatusWrongState;
        // Ends the connection and its loop thread. The configuration stays, so initialise() can
        // follow directly.
        m_link.reset();
        m_initialised = false;
        return kStatusOk;
    }

    Status start() override {
        if (!m_initialised) return kStatusWrongState;
        if (m_started) return kStatusOk;
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = static_cast<std::uint32_t>(std::lround(m_client.sampleRate));
        spec.channels = static_cast<std::uint8_t>(m_client.channels);
        pa_channel_map map{};
        // Capture of the device's own first channels is matched by position, without remixing;
        // everything else (playback, more channels than the device has) the server remixes.
        const bool byPosition = m_kind == UnitKind::Capture &&
                                m_client.channels <= m_deviceRecord.channels &&
                                m_deviceRecord.map.channels > 0;
        if (byPosition) {
            // The first entries of the device's map name its first channels: 2 channels of an
            // 8-channel device ask for entries 0 and 1.
            map = m_deviceRecord.map;
            map.channels = spec.channels;
        } else {
            pa_channel_map_init_extend(&map, m_client.channels, PA_CHANNEL_MAP_DEFAULT);
        }
        const std::uint32_t frameBytes = 4 * m_client.channels;
        // The buffer wish is a cycle's length, as a device buffer is. Capture: fragments of that
        // size. Playback: the callback is asked for whole cycles (onWrite) and the server's queue
        // holds two of them (more while the server runs dry now and then); the server asks for
        // more in small steps of its own choosing, so that a new cycle is written as soon as one
        // has room (ADJUST_LATENCY: the sink plays from that queue without a buffer of its own on
        // top). Below 2.5 ms the server's own wake-ups cost more than they save; without a wish,
        // 10 ms.
        const auto msFrames = [&](double ms) {
            return static_cast<std::uint32_t>(m_client.sampleRate * ms / 1000.0);
        };
        // At 48,000 Hz the default is 480 frames and the lower bound 120, so a wish of 64 becomes
        // 120 and one of 256 stays.
        const std::uint32_t bufferFrames =
            m_bufferFrames == 0 ? msFrames(10.0) : std::max(m_bufferFrames, msFrames(2.5));
        // The arrays given to the RenderProc hold m_maxFrames, so a playback cycle may not be
        // longer, whatever the wish. Capture splits longer fragments in onRead() instead.
        m_cycleFrames = std::min(bufferFrames, m_maxFrames);
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server. For prebuf that puts the start level close to
        // the whole queue, which is why onWrite() has to fill it up before playback begins.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        if (m_kind == UnitKind::Capture) {
            attr.fragsize = bufferFrames * frameBytes;
            attr.tlength = static_cast<std::uint32_t>(-1);
        } else {
            // Each start begins with the short queue again, whatever length an earlier run had
            // reached.
            m_queueCycles = kQueueCycles;
            m_framesSinceUnderflow = 0;
            // For stereo and 480 frames a cycle this is 2 * 480 * 8 = 7,680 bytes, or 20 ms at
            // 48,000 Hz.
            attr.tlength = m_queueCycles * m_cycleFrames * frameBytes;
            attr.fragsize = static_cast<std::uint32_t>(-1);
        }
        // DONT_MOVE ties the stream to the chosen device, so the server does not shift it to
        // another one.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
            (byPosition ? PA_STREAM_NO_REMIX_CHANNELS : PA_STREAM_NOFLAGS));

        m_link->lock();
        pa_context* c = m_link->contextLocked();
        // The unit does not reconnect by itself: after a lost connection start() fails with '!srv'
        // until uninitialise() and initialise() have made a new link.
        if (c == nullptr || !m_link->readyLocked()) {
            m_link->unlock();
            return kStatusServerUnavailable;
        }
        const std::uint64_t gen = m_link->generation();
        m_stream = pa_stream_new(
            c, m_kind == UnitKind::Capture ? "Calmora capture" : "Calmora output", &spec, &map);
        if (m_stream == nullptr) {
            m_link->unlock();
            return kStatusUnsupportedFormat;
        }
        // Reset before connecting, since the READY of an earlier run would end the wait below
        // before the new stream is set up.
        m_streamState = PA_STREAM_CREATING;
        pa_stream_set_state_callback(m_stream, &PulseUnit::onStreamState, this);
        int rc = 0;
        if (m_kind == UnitKind::Capture) {
            pa_stream_set_read_callback(m_stream, &PulseUnit::onRead, this);
            rc = pa_stream_connect_record(m_stream, m_deviceRecord.name.c_str(), &attr, flags);
        } else {
            m_playing = false;
            pa_stream_set_write_callback(m_stream, &PulseUnit::onWrite, this);
            pa_stream_set_started_callback(m_stream, &PulseUnit::onStarted, this);
            pa_stream_set_underflow_callback(m_stream, &PulseUnit::onUnderflow, this);
            rc = pa_stream_connect_playback(m_stream, m_deviceRecord.name.c_str(), &attr, flags,
                                            nullptr, nullptr);
        }
        m_started = true; // callbacks may run from here on
        m_link->unlock();
        Status status = rc < 0 ? kStatusBadDevice : kStatusOk;
        if (status == kStatusOk) {
            // Both READY and a failed state end this wait with kStatusOk and are told apart by the
            // next test; a lost connection gives '!srv' and silence gives '!tmo'.
            status = m_link->waitFor(gen, [&] {
                return m_streamState == PA_STREAM_READY || !PA_STREAM_IS_GOOD(m_streamState);
            });
            if (status == kStatusOk && m_streamState != PA_STREAM_READY) status = kStatusBadDevice;
        }
        // halt() tears down only a started unit, which is why m_started was set before the outcome
        // was known.
        if (status != kStatusOk) halt();
        return status;
    }

    Status stop() override {
        halt();
        return kStatusOk;
    }

    Status render(float* const* channels, std::uint32_t channelCount,
                  std::uint32_t frames) noexcept override {
        if (m_kind != UnitKind::Capture || !m_inCallback) return kStatusWrongState;
        // The stored cycle has exactly m_callbackFrames frames, so the length has to match; fewer
        // channels than the client format has are allowed.
        if (channels == nullptr || frames != m_callbackFrames || channelCount > m_client.channels)
            return kStatusBadParameter;
        for (std::uint32_t ch = 0; ch < channelCount; ++ch) {
            // A null entry stops the copy here; the channels before it have been written already.
            if (channels[ch] == nullptr) return kStatusBadParameter;
            std::memcpy(channels[ch], m_pointers[ch], sizeof(float) * frames);
        }
        return kStatusOk;
    }

private:
    // Tears the stream down; afterwards no callback runs. [control thread]
    void halt() {
        if (!m_started || !m_link) {
            m_started = false;
            return;
        }
        m_link->lock(); // callbacks run with this lock held: none is running once we have it
        if (m_stream != nullptr) {
            // Detached before the disconnect, so that the state change it causes does not come
            // back into this object.
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_set_read_callback(m_stream, nullptr, nullptr);
            pa_stream_set_write_callback(m_stream, nullptr, nullptr);
            pa_stream_set_started_callback(m_stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
            m_stream = nullptr;
        }
        m_started = false;
        m_link->unlock();
    }

    // [stream thread] The loop's thread is the unit's audio thread from the first cycle on.
    void onFirstCallback() noexcept {
        // The priority has to be set from the loop thread itself, hence this flag instead of a
        // call in start(). It survives stop() and start(), which keep the thread, and initialise()
        // clears it for a new one.
        if (m_prioritySet) return;
        m_prioritySet = true;
        raiseStreamThreadPriority();
    }

    // [stream thread] The server began playing: from now on it asks as it plays.
    static void onStarted(pa_stream*, void* userdata) {
        static_cast<PulseUnit*>(userdata)->m_playing = true;
    }
    // [stream thread] The server ran dry and waits for its start level again. The underflow may
    // come after its last request was answered in whole cycles only: what is still owed is
    // written now, or the server would wait for good.
    static void onUnderflow(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseUnit*>(userdata);
        // Cleared before the write below: onWrite() takes this as the sign to write everything
        // asked for, a short last cycle included.
        self->m_playing = false;
        // A server that runs dry needs more queued than two cycles cover on this machine now.
        self->m_framesSinceUnderflow = 0;
        // With cycles of 480 stereo frames, two cycles become three and 7,680 bytes become 11,520;
        // at eight the queue stays as it is.
        if (self->m_queueCycles < kMaxQueueCycles) self->queueCycles(s, self->m_queueCycles + 1);
        const std::size_t owed = pa_stream_writable_size(s);
        // The value -1 is libpulse's error result, and 0 means that nothing is owed.
        if (owed != 0 && owed != static_cast<std::size_t>(-1)) onWrite(s, owed, userdata);
    }

    // [stream thread] Asks the server to hold `cycles` cycles. A smaller queue drains into the
    // sink without a gap: the server only asks for less until it is down to it.
    void queueCycles(pa_stream* s, std::uint32_t cycles) noexcept {
        m_queueCycles = cycles;
        pa_buffer_attr attr{};
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        attr.tlength =
            cycles * m_cycleFrames * static_cast<std::uint32_t>(sizeof(float)) * m_client.channels;
        // Requested without waiting for the answer: this runs on the loop thread, which would have
        // to deliver that answer itself.
        if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr))
            pa_operation_unref(op);
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseUnit*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(s);
        // start() waits on this state, so the change goes through signal(), which stores it under
        // the wait mutex and wakes the waiter.
        self->m_link->signal([&] { self->m_streamState = state; });
    }

    // [stream thread] Records arrive in fragments; each becomes one or more callbacks.
    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<PulseUnit*>(userdata);
        self->onFirstCallback();
        const std::uint32_t channels = self->m_client.channels;
        const std::size_t frameBytes = sizeof(float) * channels;
        // One notification can stand for several fragments, so the loop goes on until the stream
        // has no more.
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            std::size_t frames = bytes / frameBytes;
            const auto* samples = static_cast<const float*>(data); // null: a hole, i.e. silence
            std::size_t done = 0;
            while (done < frames) {
                // A fragment of 10,000 frames with a limit of 4,096 gives callbacks of 4,096,
                // 4,096 and 1,808 frames.
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::size_t>(frames - done, self->m_maxFrames));
                for (std::uint32_t ch = 0; ch < channels; ++ch) {
                    float* dst = self->m_pointers[ch];
                    if (samples == nullptr) {
                        std::fill_n(dst, n, 0.0f);
                    } else {
                        // The server's samples are interleaved: with 2 channels, frame i of
                        // channel 1 is at index 2 * i + 1 of the fragment.
                        const float* src = samples + done * channels + ch;
                        for (std::uint32_t i = 0; i < n; ++i)
                            dst[i] = src[std::size_t{i} * channels];
                    }
                }
                // render() checks against these two fields: the frame count must be this one, and
                // the flag confines it to the duration of the callback.
                self->m_callbackFrames = n;
                self->m_inCallback = true;
                self->m_inputProc(self->m_context, n);
                self->m_inCallback = false;
                done += n;
            }
            // Releases the fragment, a hole included; without this the next peek would return the
            // same one again.
            pa_stream_drop(s);
        }
    }

    // [stream thread] The server asks for `bytes` more. They are rendered in whole cycles of the
    // buffer size, as a device with that buffer asks for them: a smaller rest waits for the next
    // request (the server goes on counting what it asked for). Only while the server waits to
    // (re)start playing (the first fill, a refill after it ran dry) is everything asked for
    // written, the last cycle shorter, since the server starts only once its start level is
    // queued and asks for nothing more until then.
    static void onWrite(pa_stream* s, std::size_t bytes, void* userdata) {
        auto* self = static_cast<PulseUnit*>(userdata);
        self->onFirstCallback();
        const std::uint32_t channels = self->m_client.channels;
        const std::size_t frameBytes = sizeof(float) * channels;
        const std::size_t cycleBytes = std::size_t{self->m_cycleFrames} * frameBytes;
        // Read once for the whole call. It cannot change meanwhile, as the callbacks that set it
        // run on this same thread.
        const bool waiting = !self->m_playing;
        // Take a cycle of 480 frames and a request for 1,100. While playing, two cycles are
        // written and 140 frames wait for a later request; while the server waits to start, a
        // third cycle of 140 frames follows.
        while (bytes >= frameBytes && (waiting || bytes >= cycleBytes)) {
            void* buffer = nullptr;
            // Goes in as the size wanted and comes back as the size granted, which may be smaller.
            // The loop therefore counts down by what it really wrote.
            std::size_t room = bytes;
            if (pa_stream_begin_write(s, &buffer, &room) < 0 || buffer == nullptr) return;
            const auto n = static_cast<std::uint32_t>(
                std::min<std::size_t>(std::min(room, bytes) / frameBytes, self->m_cycleFrames));
            if (n == 0) {
                // Gives back the buffer from pa_stream_begin_write(), since less than one frame
                // cannot be written.
                pa_stream_cancel_write(s);
                return;
            }
            // The callback's signature needs it, but a raised hint changes nothing here: the
            // samples are copied either way.
            RenderFlags flags;
            // Rendered into the unit's own arrays first, because the client fills one array per
            // channel while the server's buffer is interleaved.
            const Status status =
                self->m_renderProc(self->m_context, self->m_pointers.data(), channels, n, flags);
            auto* out = static_cast<float*>(buffer);
            if (status != kStatusOk) {
                // A failed cycle is still written, as silence, so that the server gets the frames
                // it counts on and the queue does not run short.
                std::fill_n(out, std::size_t{n} * channels, 0.0f);
            } else {
                for (std::uint32_t ch = 0; ch < channels; ++ch) {
                    const float* src = self->m_pointers[ch];
                    for (std::uint32_t i = 0; i < n; ++i)
                        out[std::size_t{i} * channels + ch] = src[i];
                }
            }
            pa_stream_write(s, buffer, std::size_t{n} * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
            bytes -= std::size_t{n} * frameBytes;
            self->m_framesSinceUnderflow += n;
        }
        // Ten seconds without the server running dry: one cycle of the added queue goes again.
        if (self->m_queueCycles > kQueueCycles &&
            static_cast<double>(self->m_framesSinceUnderflow) >= 10.0 * self->m_client.sampleRate) {
            // Time is counted in frames written: ten seconds at 48,000 Hz are 480,000 frames. Each
            // step down starts a new count, so a queue of eight cycles needs a minute without an
            // underflow to return to two.
            self->m_framesSinceUnderflow = 0;
            self->queueCycles(s, self->m_queueCycles - 1);
        }
    }

    std::shared_ptr<PulseCore> m_core;
    const UnitKind m_kind;
    DeviceId m_device = kNoDevice;
    DeviceRecord m_deviceRecord;
    StreamFormat m_client{};
    std::uint32_t m_maxFrames = 4096;
    std::uint32_t m_cycleFrames = 4096; // playback: the largest callback, set by start()
    // Playback, stream thread (set by start() before connecting): cycles the server's queue
    // holds, and frames written since the server last ran dry.
    std::uint32_t m_queueCycles = kQueueCycles;
    std::uint64_t m_framesSinceUnderflow = 0;
    // 0 stands for no wish; setBufferFrames() cannot store it, as it accepts 1 and up.
    std::uint32_t m_bufferFrames = 0;
    InputProc m_inputProc = nullptr;
    RenderProc m_renderProc = nullptr;
    void* m_context = nullptr;
    bool m_initialised = false;
    bool m_started = false;

    std::unique_ptr<PaLink> m_link;
    pa_stream* m_stream = nullptr;
    pa_stream_state_t m_streamState = PA_STREAM_UNCONNECTED; // under the link's wait mutex

    std::vector<std::vector<float>> m_buffers;
    // One pointer per channel into m_buffers. Capture leaves its cycle there for render() to copy;
    // playback passes them to the RenderProc.
    std::vector<float*> m_pointers;
    bool m_inCallback = false;  // stream thread only
    bool m_playing = false;     // stream thread only (set before connecting)
    bool m_prioritySet = false; // stream thread only; the link's loop thread lives as long as it
    std::uint32_t m_callbackFrames = 0;
};

// ---------------------------------------------------------------------------------------------
// Modules, device properties and the default output, on the query connection.

struct ModuleLoad {
    // The invalid index doubles as the sign of failure, so this result has no `ok` flag.
    std::uint32_t index = PA_INVALID_INDEX;
    std::string reason;
    bool done = false;
    PaLink* link = nullptr;
};

void onModuleLoaded(pa_context* c, std::uint32_t index, void* userdata) {
    auto* load = static_cast<ModuleLoad*>(userdata);
    std::string reason;
    if (index == PA_INVALID_INDEX) {
        // The context's error is read inside the callback, before another request can overwrite
        // it.
        const char* text = pa_strerror(pa_context_errno(c));
        reason = text != nullptr ? text : "";
    }
    load->link->signal([&] {
        load->index = index;
        load->reason = std::move(reason);
        load->done = true;
    });
}

Status loadModuleOn(PaLink& link, const std::string& name, const std::string& arguments,
                    std::uint32_t& index, std::string& reason) {
    ModuleLoad load;
    load.link = &link;
    const Status s = link.request(
        [&](pa_context* c) {
            return pa_context_load_module(c, name.c_str(), arguments.c_str(), onModuleLoaded,
                                          &load);
        },
        [&] { return load.done; });
    // No connection or no answer: `reason` stays untouched. After a timeout the server may still
    // load the module, whose index then remains unknown to the caller.
    if (s != kStatusOk) return s;
    if (load.index == PA_INVALID_INDEX) {
        reason = load.reason;
        return kStatusUnspecified;
    }
    index = load.index;
    return kStatusOk;
}

Status unloadModuleOn(PaLink& link, std::uint32_t index) {
    SuccessResult result;
    result.link = &link;
    const Status s = link.request(
        [&](pa_context* c) { return pa_context_unload_module(c, index, onSuccess, &result); },
        [&] { return result.done; });
    if (s != kStatusOk) return s;
    return result.ok ? kStatusOk : kStatusUnspecified;
}

// What deviceOwnerModule and deviceProperty read from one device.
struct DeviceExtras {
    // Empty when only the owner module is wanted.
    std::string key;
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    std::optional<std::string> property;
    bool found = false;
    bool done = false;
    bool ok = false;
    PaLink* link = nullptr;
};

// One body for sources and sinks; the two callbacks below only supply the signatures that libpulse
// asks for.
template <typename Info> void takeExtras(DeviceExtras& extras, const Info* i, int eol) {
    if (eol == 0 && i != nullptr) {
        extras.found = true;
        extras.ownerModule = i->owner_module;
        // Comparing with 1 also rules out a negative error result. A value that is not text gives
        // a null string, so such a property counts as absent too.
        if (!extras.key.empty() && pa_proplist_contains(i->proplist, extras.key.c_str()) == 1) {
            const char* value = pa_proplist_gets(i->proplist, extras.key.c_str());
            if (value != nullptr) extras.property = value;
        }
        return;
    }
    extras.link->signal([&] {
        extras.ok = eol > 0;
        extras.done = true;
    });
}

void onSinkExtras(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    takeExtras(*static_cast<DeviceExtras*>(userdata), i, eol);
}
void onSourceExtras(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    takeExtras(*static_cast<DeviceExtras*>(userdata), i, eol);
}

Status deviceExtrasOn(PaLink& link, DeviceId device, DeviceExtras& extras) {
    // Tested before the id is taken apart, since serverIndexOf() means nothing for kNoDevice or
    // kSystemObject.
    if (!isInputDeviceId(device) && !isOutputDeviceId(device)) return kStatusBadDevice;
    extras.link = &link;
    const std::uint32_t index = serverIndexOf(device);
    const Status s = link.request(
        [&](pa_context* c) {
            return isInputDeviceId(device)
                       ? pa_context_get_source_info_by_index(c, index, onSourceExtras, &extras)
                       : pa_context_get_sink_info_by_index(c, index, onSinkExtras, &extras);
        },
        [&] { return extras.done; });
    if (s != kStatusOk) return s;
    return extras.ok && extras.found ? kStatusOk : kStatusBadDevice;
}

struct DefaultSinkInfo {
    std::string name;
    bool done = false;
    bool ok = false;
    PaLink* link = nullptr;
};

void onDefaultSinkInfo(pa_context*, const pa_server_info* i, void* userdata) {
    auto* info = static_cast<DefaultSinkInfo*>(userdata);
    info->link->signal([&] {
        if (i != nullptr) {
            info->name = i->default_sink_name != nullptr ? i->default_sink_name : "";
            info->ok = true;
        }
        info->done = true;
    });
}

// Success with an empty name means that the server has no default sink.
Status defaultSinkNameOn(PaLink& link, std::string& name) {
    DefaultSinkInfo info;
    info.link = &link;
    const Status s = link.request(
        [&](pa_context* c) { return pa_context_get_server_info(c, onDefaultSinkInfo, &info); },
        [&] { return info.done; });
    if (s != kStatusOk) return s;
    if (!info.ok) return kStatusUnspecified;
    name = info.name;
    return kStatusOk;
}

Status setDefaultSinkOn(PaLink& link, const std::string& name) {
    SuccessResult result;
    result.link = &link;
    const Status s = link.request(
        [&](pa_context* c) {
            return pa_context_set_default_sink(c, name.c_str(), onSuccess, &result);
        },
        [&] { return result.done; });
    if (s != kStatusOk) return s;
    return result.ok ? kStatusOk : kStatusUnspecified;
}

// ---------------------------------------------------------------------------------------------

class PulseSystem final : public AudioSystem {
public:
    // Building the core connects at once, so this can block for the server timeout; it also
    // succeeds without a server.
    PulseSystem() : m_core(std::make_shared<PulseCore>()) {}

    Backend backend() const noexcept override { return Backend::Pulse; }

    Status devices(std::vector<DeviceId>& out) override {
        std::vector<DeviceRecord> in;
        std::vector<DeviceRecord> sinks;
        // Both lists are fetched before `out` is touched, so a failure of either leaves it
        // unchanged.
        if (Status s = m_core->sources(in)) return s;
        if (Status s = m_core->sinks(sinks)) return s;
        out.clear();
        for (const auto& r : in)
            out.push_back(r.id);
        for (const auto& r : sinks)
            out.push_back(r.id);
        return kStatusOk;
    }

    Status defaultInputDevice(DeviceId& out) override { return m_core->defaultInput(out); }

    Status setDefaultInputDevice(DeviceId device) override {
        if (!isInputDeviceId(device)) return kStatusBadDevice;
        DeviceRecord r;
        // The server sets its default by name, so the id is resolved first; an id that no longer
        // exists fails here.
        if (Status s = m_core->record(device, r)) return s;
        return m_core->setDefaultSource(r.name);
    }

    Status deviceForUid(std::string_view uid, DeviceId& out) override {
        if (uid.empty()) return kStatusBadParameter;
        const std::string name(uid);
        DeviceRecord r;
        // Inputs come first, so a name borne by both a source and a sink gives the input. Only
        // '!dev' leads to the second lookup; a lost connection is passed on as it is.
        Status s = m_core->recordByName(name, true, r);
        if (s == kStatusBadDevice) s = m_core->recordByName(name, false, r);
        if (s != kStatusOk) return s;
        out = r.id;
        return kStatusOk;
    }

    Status deviceUid(DeviceId device, std::string& out) override {
        return withRecord(device, [&](const DeviceRecord& r) { out = r.name; });
    }
    Status deviceName(DeviceId device, std::string& out) override {
        return withRecord(device, [&](const DeviceRecord& r) { out = r.description; });
    }
    Status nominalSampleRate(DeviceId device, double& out) override {
        return withRecord(device, [&](const DeviceRecord& r) { out = r.rate; });
    }
    Status channelCount(DeviceId device, Scope scope, std::uint32_t& out) override {
        return withRecord(device, [&](const DeviceRecord& r) {
            const Scope own = isInputDeviceId(device) ? Scope::Input : Scope::Output;
            // The Global scope matches neither direction and gives 0 as well.
            out = scope == own ? r.channels : 0;
        });
    }
    Status transportType(DeviceId device, Transport& out) override {
        return withRecord(device, [&](const DeviceRecord& r) { out = r.transport; });
    }

    Status isRunningSomewhere(DeviceId device, bool& out) override {
        DeviceRecord r;
        // The record itself is not used: the lookup makes an unknown id fail with '!dev' instead
        // of reading as not running.
        if (Status s = m_core->record(device, r)) return s;
        StreamCounts counts;
        if (Status s = m_core->streamCounts(isInputDeviceId(device), counts)) return s;
        out = counts.perDevice.count(serverIndexOf(device)) > 0;
        return kStatusOk;
    }

    Status addListener(DeviceId object, PropertyAddress address, ListenerProc proc,
                       void* clientData) override {
        if (proc == nullptr) return kStatusBadParameter;
        const bool system = address.property == Property::Devices ||
                            address.property == Property::DefaultInputDevice;
        // Both sides have to agree: the two system properties go only with kSystemObject, the
        // others only with a device. IsAlive on kSystemObject, for one, gives 'who?'.
        if (system != (object == kSystemObject)) return kStatusUnknownProperty;
        if (!system) {
            DeviceRecord r;
            // An unknown device is refused here. One that vanishes later keeps its registration
            // until removeListener() is called.
            if (Status s = m_core->record(object, r)) return s;
        }
        m_core->addListener({object, address, proc, clientData});
        return kStatusOk;
    }

    Status removeListener(DeviceId object, PropertyAddress address, ListenerProc proc,
                          void* clientData) override {
        return m_core->removeListener({object, address, proc, clientData}) ? kStatusOk
                                                                           : kStatusUnknownProperty;
    }

    Status loadModule(std::string_view name, std::string_view arguments, std::uint32_t& index,
                      std::string& reason) override {
        if (name.empty()) return kStatusBadParameter;
        return loadModuleOn(m_core->link(), std::string(name), std::string(arguments), index,
                            reason);
    }

    Status unloadModule(std::uint32_t index) override {
        return unloadModuleOn(m_core->link(), index);
    }

    Status deviceOwnerModule(DeviceId device, std::uint32_t& out) override {
        DeviceExtras extras;
        if (Status s = deviceExtrasOn(m_core->link(), device, extras)) return s;
        out = extras.ownerModule == PA_INVALID_INDEX ? kNoModule : extras.ownerModule;
        return kStatusOk;
    }

    Status deviceProperty(DeviceId device, std::string_view key, std::string& out) override {
        // Refused because an empty key in DeviceExtras means that no property is wanted.
        if (key.empty()) return kStatusBadParameter;
        DeviceExtras extras;
        extras.key = std::string(key);
        if (Status s = deviceExtrasOn(m_core->link(), device, extras)) return s;
        if (!extras.property) return kStatusUnknownProperty;
        out = *extras.property;
        return kStatusOk;
    }

    Status defaultOutputDevice(DeviceId& out) override {
        std::string name;
        if (Status s = defaultSinkNameOn(m_core->link(), name)) return s;
        DeviceRecord r;
        // An empty name skips the lookup and takes the path of a vanished sink, which ends in
        // kNoDevice with success.
        const Status s = name.empty() ? kStatusBadDevice : m_core->recordByName(name, false, r);
        if (s == kStatusBadDevice) { // no default, or one that vanished
            out = kNoDevice;
            return kStatusOk;
        }
        if (s != kStatusOk) return s;
        out = r.id;
        return kStatusOk;
    }

    Status setDefaultOutputDevice(DeviceId device) override {
        if (!isOutputDeviceId(device)) return kStatusBadDevice;
        DeviceRecord r;
        if (Status s = m_core->record(device, r)) return s;
        return setDefaultSinkOn(m_core->link(), r.name);
    }

    void settle() override { m_core->settle(); }

    Status createUnit(UnitKind kind, std::unique_ptr<IoUnit>& out) override {
        // No connection is made yet; initialise() opens the unit's own.
        out = std::make_unique<PulseUnit>(m_core, kind);
        return kStatusOk;
    }

private:
    // `fn` runs only after a successful lookup, which is how the getters above leave their output
    // untouched on failure. The record lives only for this call, so `fn` has to copy what it
    // needs.
    template <typename Fn> Status withRecord(DeviceId device, Fn fn) {
        DeviceRecord r;
        if (Status s = m_core->record(device, r)) return s;
        fn(r);
        return kStatusOk;
    }

    std::shared_ptr<PulseCore> m_core;
};

} // namespace

std::shared_ptr<AudioSystem> createPulseAudioSystem() {
    return std::make_shared<PulseSystem>();
}

} // namespace calmora::audio
