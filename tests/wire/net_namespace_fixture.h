// Broadcasts need a network of their own. NamespacePair makes two network namespaces
// joined by a veth pair (first .1, second .2 of a /24), with the first's default route on
// the link so that 255.255.255.255 leaves through it; RunInNamespace runs code on a
// thread that has entered one of them. Nothing is ever sent on the machine's own network.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qel::test {

class NamespacePair {
 public:
  // prefix: distinguishes the namespaces from those of other tests; subnet: the first
  // three numbers of the link's addresses ("10.199.1").
  NamespacePair(std::string prefix, std::string subnet);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Empty when the pair is up; otherwise why it cannot be made here (not root, no `ip`,
  // no namespaces), a reason to skip. A failure after the namespaces exist is reported as
  // a test failure.
  std::string Make();

  const std::string& First() const { return first_; }
  const std::string& Second() const { return second_; }
  std::string FirstAddress() const { return subnet_ + ".1"; }
  std::string SecondAddress() const { return subnet_ + ".2"; }

 private:
  std::string subnet_;
  std::string first_;
  std::string second_;
  bool first_made_ = false;
  bool second_made_ = false;
};

// A thread that enters the namespace and runs the body there. The constructor returns
// once the thread is inside (Entered) or has failed to get in; the body then does not run.
class NamespaceThread {
 public:
  NamespaceThread(const std::string& name, std::function<void()> body);
  ~NamespaceThread();
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;

  void Join();
  bool Entered() const { return entered_; }

 private:
  bool entered_ = false;
  std::thread thread_;
};

}  // namespace qel::test
