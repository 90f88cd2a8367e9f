/*
 * Repeats a command's execution until it answers 0, or until the tries or the time run out. The
 * short overload takes clock and policy from the command's engine and hands over to the loop,
 * which does all its timing through the clock it is given.
 */
#include "script/execute_retry.h"

#include <chrono>
#include <exception>
#include <thread>

#include "foundation/ansi.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"

namespace qel {

namespace {

class TSystemScriptClock final : public TScriptClock {
 public:
  uint64_t NowMs() override {
    // The steady clock never goes back, so the elapsed time computed in the loop cannot wrap below
    // zero.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void SleepMs(uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

TScriptClock& SystemScriptClock() {
  static TSystemScriptClock clock;
  return clock;
}

void ExecuteWithRetry(TqelCommand& command) {
  TqelCustomScriptEngine* engine = command.Engine();
  if (!engine) {
    // A command without an engine still gets retries, with the default policy.
    ExecuteWithRetry(command, SystemScriptClock(), TRetryPolicy{});
    return;
  }
  ExecuteWithRetry(command, engine->RetryClock(), engine->RetryPolicy());
}

void ExecuteWithRetry(TqelCommand& command, TScriptClock& clock, const TRetryPolicy& policy) {
  const uint64_t started = clock.NowMs();
  uint32_t pause = policy.first_pause_ms;
  for (int32_t attempt = 1;; ++attempt) {
    if (command.Execute() == 0) return;
    const bool out_of_tries = attempt >= policy.max_tries;
    // The coming pause is counted in, so no sleep is begun that would pass the limit. With the
    // defaults the pauses are 5, 10, 20 and 40 ms, and the fifth failure ends the loop.
    const bool out_of_time = clock.NowMs() - started + pause > policy.max_total_ms;
    if (out_of_tries || out_of_time) {
      if (std::exception_ptr violation = command.LastKeyViolation()) {
        std::rethrow_exception(violation);
      }
      throw EqelScriptError(
          Ansi("Houve uma tentativa de inserção sem sucesso. Tente novamente.\r\n"
               "Se o problema persistir incessantemente contate o suporte técnico\r\n"
               "Script:") +
          command.Text());
    }
    // Checked before the sleep, so a cancelled request neither waits nor executes again.
    if (TqelCustomScriptEngine* engine = command.Engine()) engine->CheckCancelled();
    clock.SleepMs(pause);
    pause = pause * 2;
  }
}

}  // namespace qel
