// A process whose file descriptors are used up, for the readers that must tell that from a
// missing file: while the object lives every open of this process fails with EMFILE; its
// end gives the descriptors back and restores the limit. Single-threaded tests only.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace qel::testing {

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &kept_);
    source_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A small limit, above what is open now, so that using it up is quick.
    rlimit lowered = kept_;
    lowered.rlim_cur = std::min<rlim_t>(kept_.rlim_cur, static_cast<rlim_t>(std::max(source_, 0) + 64));
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; source_ >= 0 && (fd = ::dup(source_)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (const int fd : fillers_) ::close(fd);
    if (source_ >= 0) ::close(source_);
    ::setrlimit(RLIMIT_NOFILE, &kept_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // Whether every descriptor is in use (none was free from the start otherwise).
  bool UsedUp() const {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return !fillers_.empty() && fd < 0;
  }

 private:
  rlimit kept_{};
  int source_ = -1;
  std::vector<int> fillers_;
};

// What read raised with every descriptor in use ("nothing raised" when it raised nothing,
// "descriptors not used up" when they could not be). The message is taken once the
// descriptors are back: the sanitizers' checks of a thrown object need one themselves.
template <typename Read>
std::string RaisedWithoutDescriptors(Read&& read) {
  std::exception_ptr raised;
  {
    DescriptorsUsedUp used_up;
    if (!used_up.UsedUp()) return "descriptors not used up";
    try {
      read();
    } catch (...) {
      raised = std::current_exception();
    }
  }
  if (!raised) return "nothing raised";
  try {
    std::rethrow_exception(raised);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "something not an exception raised";
  }
}

}  // namespace qel::testing
