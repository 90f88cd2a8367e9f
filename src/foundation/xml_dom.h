// The reference-counted XML interfaces through which the HTTP gateway and others build
// and read documents, and NewXMLDocument that makes one. The interfaces carry no
// identifier and are used only inside the process. Texts are Windows-1252 strings.
//
// Node wrappers keep the document's model alive, so a node obtained from a document
// stays usable after the document's last reference is gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"
#include "foundation/com.h"
#include "foundation/variant.h"
#include "foundation/xml_object_model.h"

namespace qel {

class IXMLNodes;

class IXMLNode : public IUnknown {
 public:
  // The attribute's text as a string Variant (empty text when it is absent).
  virtual Variant GetAttribute(const std::string& name) = 0;
  // Sets the attribute to the value written as text.
  virtual void SetAttribute(const std::string& name, const Variant& value) = 0;
  // The node's children; the same list object, brought up to date, on every call.
  virtual ComPtr<IXMLNodes> GetChildNodes() = 0;
  virtual ComPtr<IXMLNode> AddChild(const std::string& name) = 0;
  // The first child element whose name matches, or none.
  virtual ComPtr<IXMLNode> FindNode(const std::string& name) = 0;
  // The node's direct text children joined with single blanks.
  virtual std::string GetText() = 0;
  virtual void AddText(const std::string& text) = 0;
  virtual std::string GetNodeName() = 0;
  virtual void SetNodeName(const std::string& name) = 0;

 protected:
  ~IXMLNode() = default;
};

class IXMLNodes : public IUnknown {
 public:
  virtual ComPtr<IXMLNode> FindNode(const std::string& name) = 0;
  virtual int32_t Count() = 0;
  // The element at the index through one wrapper that every call re-points: a node got
  // from an earlier Item then stands for the new element too. Raises EXMLError when the
  // index is out of range or holds no element.
  virtual ComPtr<IXMLNode> Item(int32_t index) = 0;
  // A new child element of the element the list belongs to.
  virtual ComPtr<IXMLNode> AddNode(const std::string& name) = 0;

 protected:
  ~IXMLNodes() = default;
};

// The document is also its document element as a node; loading makes the new document
// element current.
class IXMLDocument : public IXMLNode {
 public:
  virtual ComPtr<IXMLNode> GetDocumentElement() = 0;
  virtual TxpObjModelEx& ObjectModel() = 0;
  virtual bool SaveToFile(const std::string& file_name) = 0;
  virtual void LoadFromFile(const std::string& file_name) = 0;
  virtual bool SaveToStream(TStream& stream) = 0;
  virtual void LoadFromStream(TStream& stream) = 0;
  // A flag kept for the document's user; the document never reads it.
  virtual bool GetFlag() = 0;
  virtual void SetFlag(bool value) = 0;

 protected:
  ~IXMLDocument() = default;
};

// Parses text ("<?xml version="1.0"?><root/>" when empty) into a new model whose names
// compare without case, with indented or raw output. Raises EXMLError on bad XML.
ComPtr<IXMLDocument> NewXMLDocument(std::string_view text, bool formatted);

}  // namespace qel
