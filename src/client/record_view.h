// The record view: a dataset over the nested recordset that a row of a method view holds,
// in a field of type R or in a parameter of type R of the view's parameter recordset. It
// loads the nested rows from its master, lets the application browse and edit them, and
// writes them back into the master's field or parameter after each post or delete of its
// own rows, leaving the master in edit state for the application to post (or, for a
// parameter, ready for the master's next call).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/method_view.h"

namespace qel {

class TqelRecordView : public TqelCustomMethodView {
 public:
  using TBeforePostRecordset = std::function<void(TqelRecordView& sender, int32_t value)>;
  using TAfterLoadRecordset = std::function<void(TqelRecordView& sender)>;

  // Without an owner field the master is set through SetDataSource. An owner field that
  // holds a nested dataset makes the view follow that field's dataset; any other field
  // raises "Can´t create a TqelRecordView for a <class> field".
  explicit TqelRecordView(TField* owner = nullptr);
  ~TqelRecordView() override;

  TqelRecordset* Recordset() override { return recordset_.get(); }
  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(const std::string& name);
  const std::string& ParamName() const { return param_name_; }
  void SetParamName(const std::string& name);
  void SetDataSource(TDataSource* source) override;

  std::string GetTransaction() const override;
  bool GetTypedRecordsets() const override;
  bool GetDynamic() const override;
  std::unique_ptr<TqelCustomMethodView> CreateDetailView(const std::string& name) override;
  void ExecuteRequest() override;
  void MasterChanged(TMVDataLink& link, TField* field) override;
  void ParamsFromMaster() override { ExecuteRequest(); }
  void Requery() override;
  // Writes the nested rows back into the master (when armed).
  void WriteBackHook() override;
  void DataEvent(TDataEvent event, TField* field) override;
  std::string GetAddress() const override;

  TBeforePostRecordset before_post_recordset;
  TAfterLoadRecordset after_load_recordset;

 protected:
  void InternalOpen() override;
  void InternalEdit() override { ArmWriteBack(); }
  void InternalInsert() override { ArmWriteBack(); }
  void InternalDelete() override;
  void InternalPost() override;
  void DoAfterPost() override;
  void DoAfterDelete() override;

 private:
  TqelCustomMethodView* MasterView() const;
  void BindStructure();
  void LoadFromMaster();
  void ArmWriteBack();

  std::string field_name_;
  std::string param_name_;
  std::unique_ptr<TqelRecordset> recordset_;
  std::unique_ptr<TDataSource> own_source_;
  bool armed_ = false;
  bool writing_back_ = false;
  bool posting_ = false;
};

// The class name a data-aware framework would give a field of this kind.
std::string FieldClassName(const TField& field);

}  // namespace qel
