// The result structure a caller asks for: what the asking side writes the broker reads back
// as it was, for every shape of set (a table of them), and the check that a requested
// structure holds a method's own fields.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "recordset/requested_structure.h"

namespace qel {
namespace {

// Every attribute a requested structure carries, nested sets included, as one text.
std::string Described(const TQELCustomSymbolDefs& defs) {
  // Nested sets are described by a recursive call, so a difference at any depth shows up in the
  // one string the round-trip test compares.
  std::string text = "{";
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    const TQELSymbolDef& def = defs.GetItem(i);
    // TOTAL as F 15 with 2 decimals opens with "TOTAL:F15.2 flags ". The quotes mark where the
    // free texts start and stop, so an empty mask still shows as mask ''.
    text += def.Name() + ":" + std::string(1, def.Format()) + std::to_string(def.Size()) + "." +
            std::to_string(def.Decimals()) + " flags " + std::to_string(def.Flags()) + " caption '" +
            def.GetStoredCaption() + "' mask '" + def.Mask() + "' calc '" + def.CalcExpression() +
            "' type '" + def.RecordTypeName() + "'";
    // RecordDefs() can be null, so it is tested before it is dereferenced. A record that has a
    // type name is compared by that name alone, and its nested set is left out of the text.
    if (def.RecordDefs() != nullptr && def.RecordTypeName().empty()) text += Described(*def.RecordDefs());
    text += ";";
  }
  return text + "}";
}

// One row of the table below: make fills an empty set, and name tells in a failure message which
// shape was being tried.
struct Shape {
  const char* name;
  std::function<void(TQELSymbolDefs&)> make;
};

// Hands back the definition inside defs, so a caller can go on setting attributes on it. The table
// rows finish with that reference before they add another field to the same set.
TQELSymbolDef& Field(TQELSymbolDefs& defs, const char* name, char format, uint16_t size,
                     uint8_t decimals = 0) {
  TQELSymbolDef& def = defs.AddSymbol(name);
  def.SetFormat(format);
  def.SetSize(size);
  def.SetDecimals(decimals);
  return def;
}

// A new shape needs only a row here; the round-trip test picks it up through its loop.
const Shape kShapes[] = {
    {"no field", [](TQELSymbolDefs&) {}},
    {"one text", [](TQELSymbolDefs& d) { Field(d, "NAME", 'A', 40); }},
    {"every plain type",
     [](TQELSymbolDefs& d) {
       Field(d, "N", 'N', 9);
       Field(d, "F", 'F', 15, 4);
       Field(d, "T", 'A', 255);
       Field(d, "D", 'D', 0);
       Field(d, "H", 'H', 0);
       Field(d, "B", 'B', 0);
       Field(d, "M", 'M', 0);
       Field(d, "L", 'L', 0);
     }},
    {"captions, masks and expressions",
     [](TQELSymbolDefs& d) {
       TQELSymbolDef& total = Field(d, "TOTAL", 'F', 15, 2);
       total.SetStoredCaption("Total de vendas");
       total.SetMask("#,##0.00");
       total.SetCalcExpression("QTD * PRECO");
     }},
    {"a field in a group",
     [](TQELSymbolDefs& d) {
       d.NewGroup(d.GetKind()).SetName("Itens");
       Field(d, "QTD", 'N', 9).SetGroupName("Itens");
     }},
    {"a record of its own fields",
     [](TQELSymbolDefs& d) {
       // Two levels of records, then AFTER back at the top level. A reader that misjudged where
       // INNER or ITEMS ends would put AFTER in the wrong set or lose it, and the described texts
       // would differ.
       TQELSymbolDef& items = Field(d, "ITEMS", 'R', 0);
       Field(items.GetRecordDefs(), "Q", 'N', 9);
       TQELSymbolDef& inner = Field(items.GetRecordDefs(), "INNER", 'R', 0);
       Field(inner.GetRecordDefs(), "X", 'A', 10);
       Field(d, "AFTER", 'A', 5);
     }},
    {"a record named by its interface",
     [](TQELSymbolDefs& d) { Field(d, "ITEM", 'R', 0).SetRecordTypeName("lib.item.struct"); }},
};

TEST(RequestedStructure, WhatIsWrittenReadsBackAsItWas) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TQELSymbolDefs defs;
    shape.make(defs);
    // The form is a temporary that is gone after this statement while the set is still examined
    // below, so the set must own what it read and keep no view into the form.
    const std::unique_ptr<TQELSymbolDefs> read = ReadRequestedStructure(RequestedStructureForm(defs));
    EXPECT_EQ(read->GetCount(), defs.GetCount());
    EXPECT_EQ(Described(*read), Described(defs));
  }
}

// Tries each proper prefix of a good form, from the empty one to the one that lacks just its last
// byte. The complete form is left out because the loop stops before form.size().
TEST(RequestedStructure, ADamagedFormIsRefused) {
  TQELSymbolDefs defs;
  Field(defs, "NAME", 'A', 40);
  const std::string form = RequestedStructureForm(defs);
  for (size_t cut = 0; cut < form.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The view shares its memory with the full form, with no terminator at the cut. A reader that
    // ran past the view's length would find the missing bytes and fail to throw.
    EXPECT_ANY_THROW(ReadRequestedStructure(std::string_view(form).substr(0, cut)));
  }
}

// An empty answer means the structure fits; otherwise the text names the first misfit in the order
// of the method's own fields. With nothing requested, both NAME and TOTAL are missing, but NAME is
// the one reported.
TEST(RequestedStructure, ItMustHoldEveryFieldOfTheMethodOfItsType) {
  TQELSymbolDefs own;
  Field(own, "NAME", 'A', 40);
  Field(own, "TOTAL", 'N', 9);
  struct Case {
    const char* name;
    std::function<void(TQELSymbolDefs&)> make;
    const char* misfit;
  };
  // Sizes are compared as room: 60 for a NAME of 40 fits, 4 does not. The '+' key is an exception,
  // since its size 4 is accepted for an N of size 9.
  const Case cases[] = {
      {"the same", [](TQELSymbolDefs& d) { Field(d, "NAME", 'A', 40); Field(d, "TOTAL", 'N', 9); }, ""},
      {"other order, other case, more room and a field more",
       [](TQELSymbolDefs& d) {
         // Lookup goes by name without regard to case or position, and the field the method does
         // not have is no misfit.
         Field(d, "extra", 'A', 5);
         Field(d, "total", 'N', 12);
         Field(d, "Name", 'A', 60);
       },
       ""},
      {"a whole number as an autoincrement key",
       [](TQELSymbolDefs& d) { Field(d, "NAME", 'A', 40); Field(d, "TOTAL", '+', 4); }, ""},
      {"no field", [](TQELSymbolDefs&) {}, "it has no field NAME"},
      {"a foreign field", [](TQELSymbolDefs& d) { Field(d, "QUANT", 'N', 9); }, "it has no field NAME"},
      {"one missing", [](TQELSymbolDefs& d) { Field(d, "NAME", 'A', 40); }, "it has no field TOTAL"},
      {"another type",
       [](TQELSymbolDefs& d) { Field(d, "NAME", 'A', 40); Field(d, "TOTAL", 'A', 9); },
       "its field TOTAL is of type A, not N"},
      {"less room",
       [](TQELSymbolDefs& d) { Field(d, "NAME", 'A', 4); Field(d, "TOTAL", 'N', 9); },
       "its field NAME holds 4, not 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQELSymbolDefs requested;
    c.make(requested);
    EXPECT_EQ(RequestedStructureMisfit(own, requested), c.misfit);
  }
  // A method without fields of its own takes the caller's shape, whatever it is.
  TQELSymbolDefs requested;
  Field(requested, "ANY", 'A', 1);
  EXPECT_EQ(RequestedStructureMisfit(TQELSymbolDefs(), requested), "");
}

// A script fills the fields asked for by name: some of its fields are enough, none is not.
TEST(RequestedStructure, AScriptsAnswerMayBeAskedForInPart) {
  // The third argument says whether all of the method's own fields are required. True gives the
  // same answer as the two-argument call in the test above: TOTAL is missed.
  TQELSymbolDefs own;
  Field(own, "NAME", 'A', 40);
  Field(own, "TOTAL", 'N', 9);
  TQELSymbolDefs part;
  Field(part, "NAME", 'A', 40);
  EXPECT_EQ(RequestedStructureMisfit(own, part, false), "");
  EXPECT_EQ(RequestedStructureMisfit(own, part, true), "it has no field TOTAL");
  // Without a single own field among those requested, even the lenient check refuses, and it names
  // the first own field.
  TQELSymbolDefs foreign;
  Field(foreign, "QUANT", 'N', 9);
  EXPECT_EQ(RequestedStructureMisfit(own, foreign, false), "it has no field NAME");
  // Leniency covers missing fields only; one that is present must still have room, and 4 is less
  // than 40.
  TQELSymbolDefs narrow;
  Field(narrow, "NAME", 'A', 4);
  EXPECT_EQ(RequestedStructureMisfit(own, narrow, false), "its field NAME holds 4, not 40");
}

}  // namespace
}  // namespace qel
