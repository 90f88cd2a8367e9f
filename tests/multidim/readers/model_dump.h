// The whole model a universe read, as text: every object (loaded on the way) with its
// tables, table relations, outriggers, levels and attributes, then the universe's
// relations, measures, KPI groups, KPIs and perspectives. Two loads of the same documents
// through different storages must give the same text.
#pragma once

#include <sstream>
#include <string>

#include "multidim/model/universe.h"

namespace qel::test {

// Casting the flag to int makes it print as a number whatever type holds it, since an 8-bit
// integer streamed as it is comes out as a raw character.
inline void DumpRelation(std::ostringstream& out, TCustomRelation& relation) {
  // GroupId and GroupIndex tell which joins came from the same relation element: two conditions in
  // one element share the id and take indexes 0 and 1.
  out << "    join " << relation.GetLeft().TableName << "." << relation.GetLeft().FieldName << " "
      << relation.Operator << " " << relation.GetRight().TableName << "."
      << relation.GetRight().FieldName << " card=" << relation.Cardinality
      << " forced=" << int(relation.Forced) << " group=" << relation.GroupId << "/"
      << relation.GroupIndex << "\n";
}

// Serves both an outrigger's relations and the universe's, so the universe's lines carry the same
// indent and follow the last object's block.
inline void DumpObjectRelation(std::ostringstream& out, TMDORelation& relation) {
  out << "    relation " << relation.Left().SideText << " " << relation.Operator << " "
      << relation.Right().SideText << " card=" << relation.Cardinality
      << " forced=" << int(relation.Forced) << "\n";
}

inline void DumpObject(std::ostringstream& out, TMDO& mdo) {
  // The << chain runs from left to right, so GetKind() has been called before the plain fields
  // IsContract and InheritedFrom are read. Moved ahead of a getter that loads the document, they
  // could print their values from before the load.
  out << "object " << mdo.Key() << " file=" << mdo.FileName() << " kind=" << int(mdo.GetKind())
      << " caption=" << mdo.StoredCaption() << " size=" << mdo.GetSize()
      << " contract=" << int(mdo.IsContract) << " inherits=" << mdo.InheritedFrom << "\n";
  // Lists are printed in their own order without sorting, so two loads that differ only in order
  // give different text.
  for (const auto& table : mdo.GetTables()) {
    out << "  table " << table->Name() << " " << table->QualifiedName << " " << table->PhysicalName
        << " contract=" << table->ContractName << " rect=" << table->DesignLeft << ","
        << table->DesignTop << "," << table->DesignRight << "," << table->DesignBottom << "\n";
  }
  for (const auto& relation : mdo.GetTableRelations()) DumpRelation(out, *relation);
  for (const auto& outrigger : mdo.GetOutriggers()) {
    out << "  outrigger " << outrigger->Name << " -> " << outrigger->TargetAlias << "$"
        << outrigger->TargetName << "\n";
    for (int32_t i = 0; i < outrigger->Relations().Count(); ++i)
      DumpObjectRelation(out, outrigger->Relations().GetItem(i));
  }
  for (const auto& level : mdo.GetLevels()) {
    // The quotes keep a level with an empty name visible; the sample's calendar ends with one.
    out << "  level '" << level->Name << "' path=" << level->Path << " main=" << level->IsMain()
        << " key=" << level->KeyAttribute << " display=" << level->DisplayAttribute
        << " code=" << level->CodeAttribute << " visible=" << int(level->HasVisible) << "/"
        << int(level->HasVisibleDim) << "\n";
  }
  for (const auto& attribute : mdo.GetAttributes()) {
    // For a transformed attribute PeekFieldName() gives the whole expression, such as upper(NAME),
    // beside the transform's own name, upper.
    out << "  attribute " << attribute->FullName << " field=" << attribute->PeekFieldName()
        << " table=" << attribute->TableName << " type=" << int(attribute->DataType)
        << " size=" << attribute->DataSize << " caption=" << attribute->Caption
        << " additive=" << int(attribute->Additive) << " degenerate=" << int(attribute->Degenerate)
        << " transform=" << attribute->TransformName << "\n";
  }
}

inline std::string DumpUniverse(TMDUniverse& universe) {
  std::ostringstream out;
  // Count() is asked again on each pass because loading one object can register another: an
  // attribute typed Cliente adds cliente$cliente, which this loop can then reach too.
  for (int32_t i = 0; i < universe.GetObjects().Count(); ++i)
    DumpObject(out, universe.GetObjects().GetItem(i));
  // Must stay after the object loop: loading an object can add a universe relation, and an
  // additive attribute of a class adds a measure.
  for (int32_t i = 0; i < universe.Relations().Count(); ++i)
    DumpObjectRelation(out, universe.Relations().GetItem(i));
  for (const auto& measure : universe.GetMeasures()) {
    out << "measure " << measure->FullName << " = " << measure->AggregateExpression
        << " caption=" << measure->Caption << " format=" << measure->DisplayFormat << "\n";
  }
  for (const auto& group : universe.GetKpiGroups()) {
    out << "kpigroup " << group->Name << " time=" << group->TimeDimension << "\n";
    for (const auto& dimension : group->Dimensions)
      out << "  dimension " << dimension->Name << " field=" << dimension->FieldName << "\n";
  }
  for (const auto& kpi : universe.GetKpis()) {
    out << "kpi " << kpi->Name << " = " << kpi->Expression << " group=" << kpi->GroupName
        << " perspective=" << kpi->Perspective << "\n";
  }
  for (const auto& perspective : universe.GetPerspectives()) {
    out << "perspective " << perspective->Name << " caption=" << perspective->Caption << "\n";
    for (const std::string& name : perspective->Dimensions) out << "  dimension " << name << "\n";
    for (const std::string& name : perspective->Measures) out << "  measure " << name << "\n";
    for (const std::string& name : perspective->Kpis) out << "  kpi " << name << "\n";
  }
  return out.str();
}

}  // namespace qel::test
