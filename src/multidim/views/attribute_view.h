// TqelMDAttributeView: the values of one attribute of a universe, as a prompt list or a
// look-up shows them: the attribute with, when given, a key and a display attribute, every
// value once, sorted by the display (or its ordering expression) or the key. The request
// also offers the attribute's level key, code and display, the keys of the object's other
// levels (each with its own multidimensional look-up) and the level's further attributes
// as parameters, each one a condition on the values listed when it is given.
//
// The view owns the processor it makes for itself; it is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "multidim/views/query_view.h"

namespace qel {

class TqelMDAttributeView : public TqelMDQueryView {
 public:
  TqelMDAttributeView() = default;
  ~TqelMDAttributeView() override;

  // Each path is "alias.attribute" (or with its level); a change unprepares the view.
  void SetAttribute(const std::string& path);
  void SetUniverse(TMDUniverse* universe);
  void SetKeyAttribute(const std::string& path) { key_attribute_ = path; }
  void SetDisplayAttribute(const std::string& path) { display_attribute_ = path; }
  const std::string& Attribute() const { return attribute_; }
  TMDUniverse* Universe() const { return universe_; }

  // The SQL names of the members made for the attribute, the key and the display.
  const std::string& AttributeMemberName() const { return attribute_member_name_; }
  const std::string& KeyMemberName() const { return key_member_name_; }
  const std::string& DisplayMemberName() const { return display_member_name_; }

  void Prepare() override;

 protected:
  void BuildRequest() override;

 private:
  void MakeQuery();
  void AddLevelParams(TQELSymbolDefs& definitions, std::string& conditions);

  TMDUniverse* universe_ = nullptr;
  std::string attribute_;
  std::string key_attribute_;
  std::string display_attribute_;
  std::string attribute_member_name_;
  std::string key_member_name_;
  std::string display_member_name_;
  std::unique_ptr<TMDProcessor> own_query_;
};

// A prepared view of the attribute's values over the universe of the query view; the
// three paths come back as the SQL names of their members (attribute, key, display).
std::unique_ptr<TqelMDAttributeView> CreateLookupView(TqelMDQueryView& view, std::string& attribute,
                                                      std::string& key_attribute,
                                                      std::string& display_attribute);

}  // namespace qel
