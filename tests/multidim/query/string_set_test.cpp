// The processor's working sets: unique string sets, sets owning objects, the suppressed
// dimensions of a query object, the serialization tables and the dimension-table list.
#include "multidim/query/string_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "multidim/model/model_fixture.h"
#include "multidim/query/serialize_tables.h"

namespace qel {
namespace {

using model_test::ErrorOf;

// Copies the entries in index order, so that one comparison checks content, order and count
// together.
std::vector<std::string> Strings(const TStringSet& set) {
  std::vector<std::string> strings;
  for (int32_t i = 0; i < set.Count(); ++i) strings.push_back(set.Get(i));
  return strings;
}

// Names are compared without regard to case and the first spelling stays. Add answers the new
// index, or -1 for a duplicate; Insert passes over a duplicate silently, so "CLIENTES" neither
// moves nor respells the existing entry.
TEST(StringSet, KeepsOneEntryPerNameInAddingOrder) {
  TStringSet set;
  EXPECT_EQ(set.Add("Vendas"), 0);
  EXPECT_EQ(set.Add("clientes"), 1);
  EXPECT_EQ(set.Add("vendas"), -1);
  set.Insert(0, "CLIENTES");
  set.Insert(0, "produtos");
  EXPECT_EQ(Strings(set), (std::vector<std::string>{"produtos", "Vendas", "clientes"}));
  EXPECT_TRUE(set.Exists("PRODUTOS"));
  EXPECT_FALSE(set.Exists("compras"));
}

// An entry may be respelled in another case, since the name it meets is its own. "Clientes"
// belongs to index 1, so putting it at 0 raises the error and leaves the set as it was.
TEST(StringSet, PutReplacesUnlessAnotherEntryHasTheName) {
  TStringSet set;
  set.Add("vendas");
  set.Add("clientes");
  set.Put(0, "VENDAS");
  EXPECT_EQ(set.Get(0), "VENDAS");
  set.Put(0, "compras");
  EXPECT_FALSE(set.Exists("vendas"));
  EXPECT_TRUE(set.Exists("compras"));
  EXPECT_EQ(ErrorOf([&] { set.Put(0, "Clientes"); }), "Name already exists in set:Clientes");
  EXPECT_EQ(Strings(set), (std::vector<std::string>{"compras", "clientes"}));
}

// Removing an unknown name does nothing, whereas deleting at a bad index raises an error. Adding
// "a" after Clear gives 0 and not -1, which shows that the name lookup was emptied along with the
// list.
TEST(StringSet, DeleteRemoveAndClearForgetTheNames) {
  TStringSet set;
  set.Add("a");
  set.Add("b");
  set.Add("c");
  set.Delete(1);
  EXPECT_FALSE(set.Exists("b"));
  set.Remove("C");
  set.Remove("z");
  EXPECT_EQ(Strings(set), (std::vector<std::string>{"a"}));
  set.Clear();
  EXPECT_EQ(set.Count(), 0);
  EXPECT_EQ(set.Add("a"), 0);
  EXPECT_EQ(ErrorOf([&] { set.Delete(3); }), "List index out of bounds (3)");
}

// Counts the objects alive, to tell that each is freed once.
struct Counted {
  // Keeps a reference to the caller's counter, so the counter must outlive every object. That is
  // why the test below declares it outside the inner block.
  explicit Counted(int& alive) : alive_(alive) { ++alive_; }
  ~Counted() { --alive_; }
  int& alive_;
};

TEST(StringObjectSet, FreesEachObjectOnce) {
  int alive = 0;
  {
    TStringObjectSet<Counted> set;
    EXPECT_EQ(set.AddObject("a", std::make_unique<Counted>(alive)), 0);
    // The refused object is freed at once, so the count stays at 1.
    EXPECT_EQ(set.AddObject("A", std::make_unique<Counted>(alive)), -1);
    EXPECT_EQ(alive, 1);
    set.AddObject("b", std::make_unique<Counted>(alive));
    // Insert brings no object, so the new entry holds null until PutObject fills it. The second
    // PutObject frees the one it replaces, leaving three alive for c, a and b.
    set.Insert(0, "c");
    EXPECT_EQ(set.GetObject(0), nullptr);
    set.PutObject(0, std::make_unique<Counted>(alive));
    set.PutObject(0, std::make_unique<Counted>(alive));
    EXPECT_EQ(alive, 3);
    // The order is c, a, b here, so index 1 frees the object of "a" and "b" moves up.
    set.Delete(1);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(set.Get(1), "b");
    // At a negative index nothing is stored and the object handed over is freed, so the count
    // stays at 2.
    set.PutObject(-1, std::make_unique<Counted>(alive));
    EXPECT_EQ(alive, 2);
    set.Clear();
    EXPECT_EQ(alive, 0);
    // Left in the set on purpose, so that the set's destructor has an object to free.
    set.AddObject("d", std::make_unique<Counted>(alive));
  }
  EXPECT_EQ(alive, 0);
}

// A second Add under the same name in another case answers -1 and changes neither the flag nor the
// spelling. Find gives null for an unknown name.
TEST(SupressedDims, FirstFlagOfADimensionStays) {
  TSupressedDims dims;
  EXPECT_EQ(dims.Add("cliente", 1), 0);
  EXPECT_EQ(dims.Add("Cliente", 0), -1);
  ASSERT_NE(dims.Find("CLIENTE"), nullptr);
  EXPECT_EQ(dims.Find("cliente")->Value, 1);
  EXPECT_EQ(dims.Find("cliente")->Name, "cliente");
  EXPECT_EQ(dims.Find("produto"), nullptr);
}

// "cliente" sorts in front of "pedido" after the reference was taken, yet the reference must stay
// good, as the address check and the later writes through it show. GetField finds "valor" again as
// "Valor", so 12 replaces 10 and the count stays at 2.
TEST(SerializeTables, TablesAndColumnsInNameOrder) {
  TSerializeTblsList list;
  TSerializeTbls& pedido = list.GetTable("pedido");
  list.GetTable("cliente");
  EXPECT_EQ(&list.GetTable("PEDIDO"), &pedido);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetNames(), (std::vector<std::string>{"cliente", "pedido"}));
  EXPECT_EQ(list.GetItem(1).TableName(), "pedido");
  pedido.GetField("valor").Value = "10";
  pedido.GetField("data").Value = "'2026-01-01'";
  pedido.GetField("Valor").Value = "12";
  ASSERT_EQ(pedido.GetFieldCount(), 2);
  EXPECT_EQ(pedido.GetFieldItem(0).Name, "data");
  EXPECT_EQ(pedido.GetFieldItem(1).Value, "12");
  EXPECT_EQ(ErrorOf([&] { list.GetItem(2); }), "List index out of bounds (2)");
}

// Tables and their fields are both kept in name order, so "vendas", though added first, ends up at
// index 1. "VENDAS" with "Valor" adds nothing, as table and field are already there in another
// case.
TEST(DimTablesList, FieldsSortedOncePerTable) {
  TDimTablesList list;
  list.AddField("vendas", "valor");
  list.AddField("clientes", "nome");
  list.AddField("vendas", "cliente");
  list.AddField("VENDAS", "Valor");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Name(0), "clientes");
  EXPECT_EQ(list.Fields(1), (std::vector<std::string>{"cliente", "valor"}));
  EXPECT_EQ(list.IndexOf("Vendas"), 1);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.IndexOf("vendas"), -1);
}

}  // namespace
}  // namespace qel
