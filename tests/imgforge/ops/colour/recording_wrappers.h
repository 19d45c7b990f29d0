// Wrappers registered over named engine operations while a RecordingWrappers lives (the
// newest registration wins), for the tests of the chains a switcher operation starts by
// name: each start from outside the wrapped operations is recorded in standin::calls(), its
// argument vector as argv_text gives it, and handed to the engine's own operation. What
// the wrapped operations start themselves is not the chain under test, so it is left out.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "../../flow/standins.h"
#include "colour_runner.h"

namespace colourtest {

// Called with the index of each recorded start that succeeded and the state it made.
using StartedHook = void (*)(int k, QEngState* made);

namespace detail {

constexpr std::size_t most_wrapped = 8;

struct Wrapped {
    const char* names[most_wrapped] = {};
    QEngInitPoint real[most_wrapped] = {};
    StartedHook started = nullptr;
};
inline Wrapped& wrapped() {
    static Wrapped w;
    return w;
}
inline thread_local int wrapped_depth = 0;

template <std::size_t K>
int recording_init(QEngArgv argv, QEngState** state) {
    Wrapped& w = wrapped();
    if (wrapped_depth == 0) {
        std::lock_guard<std::mutex> hold(standin::calls_lock());
        standin::Call c;
        c.op = w.names[K];
        c.args.push_back(argv_text(argv));
        standin::calls().push_back(c);
    }
    ++wrapped_depth;
    const int r = w.real[K](argv, state);
    --wrapped_depth;
    if (wrapped_depth == 0 && r == 1 && w.started != nullptr) w.started(int(K), *state);
    return r;
}

template <std::size_t... K>
constexpr std::array<QEngInitPoint, sizeof...(K)> recording_inits(std::index_sequence<K...>) {
    return {recording_init<K>...};
}

}  // namespace detail

// The wrappers over the operations named (at most eight; index k in the hook is names[k]).
class RecordingWrappers {
public:
    explicit RecordingWrappers(const std::vector<const char*>& names, StartedHook started = nullptr) {
        static constexpr auto inits = detail::recording_inits(std::make_index_sequence<detail::most_wrapped>());
        static const char* const any[] = {"input:h", nullptr};
        detail::Wrapped& w = detail::wrapped();
        w = detail::Wrapped{};
        w.started = started;
        ok_ = names.size() <= detail::most_wrapped;
        for (std::size_t k = 0; ok_ && k < names.size(); ++k) {
            w.names[k] = names[k];
            ok_ = QEngLoadInitPointByName(names[k], &w.real[k]) == 1;
            descs_.push_back(standin::describe(names[k], inits[k], any));
        }
        for (const QEngFuncDesc& d : descs_) list_.push_back(&d);
        list_.push_back(nullptr);
        ok_ = ok_ && QEngRegisterFuncDescList(list_.data(), &handle_) == 1;
    }
    ~RecordingWrappers() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
    }
    RecordingWrappers(const RecordingWrappers&) = delete;
    RecordingWrappers& operator=(const RecordingWrappers&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<QEngFuncDesc> descs_;
    std::vector<const QEngFuncDesc*> list_;
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = true;
};

}  // namespace colourtest
