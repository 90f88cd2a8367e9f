// The interfaces of the component object layer: the text and stream interfaces that
// cross module boundaries (components made by the outside component library, extension
// libraries), and the listener interface of component objects. Their identifiers and
// slot order are a binary contract; only plain types and interface pointers cross.
// This IStream is the layer's own, not the operating system's stream interface.
#pragma once

#include <cstdint>

#include "foundation/com.h"

namespace qel {

inline constexpr TGUID IID_IString{
    0x14868C99, 0x8180, 0x4548, {0x83, 0x12, 0x23, 0x9E, 0x8E, 0x51, 0xDD, 0x3C}};
inline constexpr TGUID IID_IStream{
    0x8181811D, 0x2341, 0x7777, {0xD5, 0x55, 0x99, 0x89, 0x19, 0x18, 0x27, 0x37}};
inline constexpr TGUID IID_ICOMObject{
    0x1F1339D4, 0xBFB6, 0x44D3, {0x9A, 0xD7, 0x8C, 0x0E, 0x21, 0xC8, 0x23, 0x45}};

// Texts are Windows-1252 bytes ended by NUL.
class IString : public IUnknown {
 public:
  virtual void Append(const char* chars) = 0;
  // Compares without case, ASCII letters folded only.
  virtual bool Equals(const char* chars) = 0;
  virtual void SetChars(const char* chars) = 0;
  // Null when the text is empty.
  virtual const char* GetChars() = 0;
  virtual void Assign(IString* other) = 0;
  virtual int32_t GetLength() = 0;

 protected:
  ~IString() = default;
};

class IStream : public IUnknown {
 public:
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual int64_t Seek(int64_t offset, int32_t origin) = 0;
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int64_t GetSize() = 0;
  virtual void SetSize(int64_t size) = 0;

 protected:
  ~IStream() = default;
};

// Told once when a component object it listens to goes away, before the object lets go
// of its controller. The object is being destroyed: the listener must not keep it.
class ICOMObjectListener : public IUnknown {
 public:
  virtual void ObjectReleased(IUnknown* object) = 0;

 protected:
  ~ICOMObjectListener() = default;
};

class ICOMObject : public IUnknown {
 public:
  virtual void AddListener(ICOMObjectListener* listener) = 0;
  virtual void RemoveListener(ICOMObjectListener* listener) = 0;
  // Tells every listener, front first, and lets go of each.
  virtual void ReleaseListeners() = 0;

 protected:
  ~ICOMObject() = default;
};

}  // namespace qel
