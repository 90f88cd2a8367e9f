/*
 * Sets up Linux network namespaces for tests by running the `ip` tool, and runs code inside them.
 * Make creates two namespaces, links them and records which ones exist, so that the destructor
 * deletes just those. NamespaceThread moves its own thread, not the process, into a namespace, and
 * a promise hands the outcome back to its constructor.
 */
#include "wire/net_namespace_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "foundation/os_error.h"
#include "foundation/process.h"

namespace qel::test {
namespace {

constexpr int kCommandWait = 10000;  // ms for one `ip` command

bool Ip(const std::vector<std::string>& arguments) {
  try {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    TProcess ip("ip", "", quiet, false, arguments);
    if (quiet >= 0) ::close(quiet);
    // A time-out, a nonzero exit code and an EOSError on the way all come back as the same false.
    return ip.WaitFor(kCommandWait) == TProcess::WaitResult::kObject0 && ip.ExitCode() == 0;
  } catch (const EOSError&) {
    return false;
  }
}

// Enters the namespace on the calling thread; true only when the thread's network
// namespace is now that one.
bool EnterNamespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat wanted {};
  const bool entered = ::fstat(fd, &wanted) == 0 && ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  struct stat current {};
  if (!entered || ::stat("/proc/thread-self/ns/net", &current) != 0) return false;
  // Inode and device together identify a namespace file, so equal pairs show that setns moved this
  // thread into the wanted one.
  return current.st_ino == wanted.st_ino && current.st_dev == wanted.st_dev;
}

}  // namespace

NamespacePair::NamespacePair(std::string prefix, std::string subnet) : subnet_(std::move(subnet)) {
  // The process id keeps apart test runs going on at the same time: prefix "x" in process 123
  // gives "xA123" and "xB123".
  const std::string suffix = std::to_string(::getpid());
  first_ = prefix + "A" + suffix;
  second_ = prefix + "B" + suffix;
}

NamespacePair::~NamespacePair() {
  if (first_made_) Ip({"netns", "del", first_});
  if (second_made_) Ip({"netns", "del", second_});
}

std::string NamespacePair::Make() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (!Ip({"-V"})) return "needs the ip tool";
  first_made_ = Ip({"netns", "add", first_});
  if (!first_made_) return "cannot make network namespaces";
  second_made_ = Ip({"netns", "add", second_});
  // The chain stops at the first command that fails. The default route comes last because the
  // kernel refuses a route over a link that is down.
  const bool up =
      second_made_ &&
      Ip({"-n", first_, "link", "add", "vA", "type", "veth", "peer", "name", "vB", "netns",
          second_}) &&
      Ip({"-n", first_, "addr", "add", FirstAddress() + "/24", "dev", "vA"}) &&
      Ip({"-n", second_, "addr", "add", SecondAddress() + "/24", "dev", "vB"}) &&
      Ip({"-n", first_, "link", "set", "vA", "up"}) &&
      Ip({"-n", second_, "link", "set", "vB", "up"}) &&
      Ip({"-n", first_, "route", "add", "default", "dev", "vA"});
  if (!up) ADD_FAILURE() << "the namespaces " << first_ << " and " << second_ << " did not link";
  return "";
}

NamespaceThread::NamespaceThread(const std::string& name, std::function<void()> body) {
  std::promise<bool> entry;
  std::future<bool> entered = entry.get_future();
  thread_ = std::thread([name, body = std::move(body), entry = std::move(entry)]() mutable {
    const bool inside = EnterNamespace(name);
    // Set before the body runs, so the constructor waits for the entry alone and not for the body.
    entry.set_value(inside);
    if (inside) body();
  });
  entered_ = entered.get();
}

NamespaceThread::~NamespaceThread() {
  Join();
}

void NamespaceThread::Join() {
  // No longer joinable after one join, so the destructor may follow an explicit Join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace qel::test
