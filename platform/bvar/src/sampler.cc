/*
 * Runs the windowed counters' one-second clock. The first registration starts one detached thread
 * that sleeps to each second boundary and, unless manual sampling is on, calls Tick. Tick advances
 * g_sample_generation and passes the closed number to every registered counter under the state
 * mutex. Register and unregister take that same mutex, so once UnregisterSampled returns, no
 * TakeSample runs on that counter. Tests turn on manual mode and call Tick themselves.
 */
#include "bvar/sampler.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "butil/memory/singleton.h"

namespace bvar {
namespace detail {

std::atomic<uint64_t> g_sample_generation{1};

namespace {

struct SamplerState {
  std::mutex mu;  // guards `sampled` and serialises ticks
  std::vector<Sampled*> sampled;
  std::atomic<bool> manual{false};
  std::atomic<bool> started{false};
  std::once_flag start_once;
};

// The state is never destroyed, because the detached thread keeps reading it and counters torn
// down at exit still unregister.
SamplerState* State() { return butil::GetLeakySingleton<SamplerState>(); }

void Tick() {
  SamplerState* state = State();
  std::lock_guard<std::mutex> lock(state->mu);
  // fetch_add returns the old number, so interval 5 is closed while writers move on to 6; Record
  // picks its extremes slot by that number's parity.
  const uint64_t closed = g_sample_generation.fetch_add(1, std::memory_order_acq_rel);
  for (Sampled* s : state->sampled) s->TakeSample(closed);
}

void SamplerLoop() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::this_thread::sleep_until(next);
    if (!State()->manual.load(std::memory_order_acquire)) Tick();
    next += std::chrono::seconds(1);
    const Clock::time_point now = Clock::now();
    if (next < now) next = now + std::chrono::seconds(1);  // fell behind: skip, never spin
  }
}

void StartSamplerThread() {
  // The thread starts with every signal blocked: block them all here, start
  // it, then restore this thread's mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread thread(SamplerLoop);
  pthread_setname_np(thread.native_handle(), "bvar_sampler");
  thread.detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Set only after the thread exists, so a true reading means the thread was created.
  State()->started.store(true, std::memory_order_release);
}

}  // namespace

void RegisterSampled(Sampled* sampled) {
  SamplerState* state = State();
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->sampled.push_back(sampled);
  }
  std::call_once(state->start_once, StartSamplerThread);
}

void UnregisterSampled(Sampled* sampled) {
  SamplerState* state = State();
  std::lock_guard<std::mutex> lock(state->mu);
  auto& v = state->sampled;
  v.erase(std::remove(v.begin(), v.end(), sampled), v.end());
}

}  // namespace detail

void UseManualSamplingForTest() { detail::State()->manual.store(true, std::memory_order_release); }

void TickSamplingForTest() { detail::Tick(); }

bool IsSamplerThreadStarted() { return detail::State()->started.load(std::memory_order_acquire); }

}  // namespace bvar
