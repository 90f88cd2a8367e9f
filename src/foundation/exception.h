// The one base of every failure the system raises. Error replies carry the class name
// ("EqelRecordsetError", "EPackageError", ...) beside the message, so each exception
// knows the name its peers expect to read.
#pragma once

#include <stdexcept>
#include <string>

namespace qel {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message, std::string class_name = "Exception")
      : std::runtime_error(message), class_name_(std::move(class_name)) {}

  std::string Message() const { return what(); }
  const std::string& ClassName() const { return class_name_; }

 private:
  std::string class_name_;
};

// Declares an exception class whose reported class name is its own C++ name.
#define QEL_DECLARE_EXCEPTION(Name, Base)                                              \
  class Name : public Base {                                                           \
   public:                                                                             \
    explicit Name(const std::string& message, std::string class_name = #Name)          \
        : Base(message, std::move(class_name)) {}                                      \
  }

}  // namespace qel
