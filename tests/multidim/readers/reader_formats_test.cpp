// The elements of the universe, namespace, object and class formats, each read from a
// small document: names split into alias, name and document, defaults of numbers and
// joins, data types and object references, levels, inheritance, nested classes, contracts,
// extension documents merged on top, and measures and KPIs with their target facts.
#include "multidim/readers/documents_fixture.h"

namespace qel::test {
namespace {

using ReaderFormatsTest = DocumentsFixture;

// Three spellings are covered. With one $ the right part gives both the name and the document;
// with $$ the alias is doubled into the key and the right part names only the document; a bare
// name serves as alias, name and document.
TEST_F(ReaderFormatsTest, ObjectNamesSplitIntoAliasNameAndDocument) {
  Write({{"u.mdu",
          "<cube><objects><object fullname=\"vendas$cliente\" caption=\"os_clientes\"/>"
          "<object fullname=\"vendas$$clientes_2020\"/><object fullname=\"produto\"/>"
          "</objects></cube>"}});
  const auto universe = Load("u.mdu");
  TMDOList& objects = universe->GetObjects();
  // ASSERT rather than EXPECT, because the lines below index the list and must not run on a
  // shorter one.
  ASSERT_EQ(objects.Count(), 3);
  EXPECT_EQ(objects.GetItem(0).Key(), "vendas$cliente");
  EXPECT_EQ(objects.GetItem(0).FileName(), "cliente.mdo");
  // A stored caption has its underscores turned into spaces and its first letter raised:
  // os_clientes becomes Os clientes.
  EXPECT_EQ(objects.GetItem(0).StoredCaption(), "Os clientes");
  // From vendas$$clientes_2020 the key is vendas$vendas, while the part after $$ appears only in
  // the file name.
  EXPECT_EQ(objects.GetItem(1).Key(), "vendas$vendas");
  EXPECT_EQ(objects.GetItem(1).FileName(), "clientes_2020.mdo");
  EXPECT_EQ(objects.GetItem(2).Key(), "produto$produto");
  EXPECT_EQ(objects.GetItem(2).FileName(), "produto.mdo");
  EXPECT_EQ(universe->CurrentDocument, "u.mdu");
}

// The forced words are matched without regard to case: Always gives 1, CONNECT gives 2, and a
// relation without the attribute gets 0.
TEST_F(ReaderFormatsTest, UniverseRelationsTakeTheirDefaults) {
  Write({{"u.mdu",
          "<cube><relations><relation left=\"a$a.x\" right=\"b$b.y\" forced=\"Always\" "
          "cardinality=\"N-1\"/><relation left=\"a$a.x\" right=\"b$b.z\" forced=\"CONNECT\" "
          "operator=\"&lt;\"/><relation left=\"a$a.w\" right=\"b$b.w\"/></relations></cube>"}});
  const auto universe = Load("u.mdu");
  ASSERT_EQ(universe->Relations().Count(), 3);
  TMDORelation& first = universe->Relations().GetItem(0);
  // The first relation names no operator, so it joins by equality.
  EXPECT_EQ(first.Operator, "=");
  EXPECT_EQ(first.Forced, 1);
  EXPECT_EQ(first.Cardinality, "N-1");
  // Records that the document stated the cardinality itself, apart from the value it holds.
  EXPECT_EQ(first.CardinalityGiven, 1);
  // The XML parser has already turned the entity into the plain character, so the model holds <
  // and not its escaped form.
  EXPECT_EQ(universe->Relations().GetItem(1).Operator, "<");
  EXPECT_EQ(universe->Relations().GetItem(1).Forced, 2);
  EXPECT_EQ(universe->Relations().GetItem(2).Forced, 0);
}

// Each document has the root of the other format. The universe stays empty and no error is raised,
// unlike an object document with an unknown root, which fails with "Invalid MDO structure."
TEST_F(ReaderFormatsTest, WrongRootOrWrongLoaderReadsNothing) {
  Write({{"u.mdu", "<namespace><classes><class name=\"c\"/></classes></namespace>"},
         {"n.mdn", "<cube><objects><object fullname=\"o\"/></objects></cube>"}});
  EXPECT_EQ(Load("u.mdu")->GetObjects().Count(), 0);
  EXPECT_EQ(Load("n.mdn")->GetObjects().Count(), 0);
}

// Shared by the two tests below, so a change here moves the expected counts in both. It mixes
// short and full forms on purpose of coverage: a table with an alias and a physical name, a join
// to another object's table, number and word data types, and attributes typed by object names.
const std::string kPedidos =
    "<fact>"
    "<tables><table name=\"PEDIDOS\" designrectleft=\"5\"/>"
    "<table name=\"ITENS%ITENS_2020\" materialize=\"1\" designrectright=\"$20\"/></tables>"
    "<relations>"
    "<relation cardinality=\"1-N\" forced=\"always\"><condition left=\"PEDIDOS.ID\" "
    "right=\"ITENS.PEDIDO\"/><condition left=\"PEDIDOS.LOJA\" right=\"ITENS.LOJA\" "
    "operator=\"&gt;=\"/></relation>"
    "<relation><condition left=\"PEDIDOS.X\" right=\"o$o%OUTRA.X\"/></relation>"
    "</relations>"
    "<conditions>status = 1</conditions>"
    "<attributes>"
    "<attribute name=\"numero\" datatype=\"String\" caption=\"numero_do_pedido\" degenerate=\"1\"/>"
    "<attribute name=\"cliente\" fieldname=\"CLIENTE_ID\" datatype=\"Cliente\"/>"
    "<attribute name=\"itens\" datatype=\"Item[]\"/>"
    "<attribute name=\"valor\" datatype=\"6\" addictive=\"1\" cangroup=\"x\" datahint=\"MONEY\"/>"
    "</attributes></fact>";

TEST_F(ReaderFormatsTest, ObjectFileTablesJoinsAndAttributes) {
  Write({{"u.mdu", "<cube><objects><object fullname=\"pedidos$pedidos\"/></objects></cube>"},
         {"pedidos.mdo", kPedidos}});
  const auto universe = Load("u.mdu");
  TMDO& pedidos = universe->GetObjects().GetByAlias("pedidos");
  EXPECT_EQ(pedidos.GetKind(), kMDOFact);
  // The root gives no size, so the object gets the largest 32-bit signed integer.
  EXPECT_EQ(pedidos.GetSize(), 2147483647);

  ASSERT_EQ(pedidos.GetTables().Count(), 2);
  TTablesSchema& first = pedidos.GetTables().GetItem(0);
  // A table's qualified name is the object's key, a % and the table's own name.
  EXPECT_EQ(first.QualifiedName, "pedidos$pedidos%PEDIDOS");
  EXPECT_EQ(first.DesignLeft, 5);
  // Only the left edge is given in the document; right and bottom fall back to 200.
  EXPECT_EQ(first.DesignRight, 200);
  EXPECT_EQ(first.DesignBottom, 200);
  TTablesSchema& items = pedidos.GetTables().GetItem(1);
  // In ITENS%ITENS_2020 the part after the % is the physical name, and materialize="1" puts MAT_
  // in front of it. The part before the % remains as the column source.
  EXPECT_EQ(items.PhysicalName, "MAT_ITENS_2020");
  EXPECT_EQ(items.ColumnSource, "ITENS");
  // A leading $ marks a hexadecimal number: $20 is 2 * 16 + 0 = 32.
  EXPECT_EQ(items.DesignRight, 32);

  TTableRelationList& joins = pedidos.GetTableRelations();
  // The document has two relation elements but three joins, since each condition makes its own:
  // two from the first element and one from the second.
  ASSERT_EQ(joins.Count(), 3);
  EXPECT_EQ(joins.GetItem(0).GroupId, joins.GetItem(1).GroupId);
  EXPECT_EQ(joins.GetItem(0).GroupIndex, 0);
  EXPECT_EQ(joins.GetItem(1).GroupIndex, 1);
  // Only the step between the groups is checked, so the first id may be any number.
  EXPECT_EQ(joins.GetItem(2).GroupId, joins.GetItem(0).GroupId + 1);
  // A bare table name is qualified with the key of the object being read.
  EXPECT_EQ(joins.GetItem(0).GetLeft().TableName, "pedidos$pedidos%PEDIDOS");
  EXPECT_EQ(joins.GetItem(0).GetRight().FieldName, "PEDIDO");
  EXPECT_EQ(joins.GetItem(1).Operator, ">=");
  EXPECT_EQ(joins.GetItem(0).Forced, 1);
  EXPECT_EQ(joins.GetItem(2).Forced, 0);
  // A side that already names its object, o$o%OUTRA, is kept as written and not qualified with
  // pedidos.
  EXPECT_EQ(joins.GetItem(2).GetRight().TableName, "o$o%OUTRA");

  ASSERT_EQ(pedidos.Conditions().Count(), 1);
  // The bare column status in the condition text is qualified with the object's key.
  EXPECT_EQ(pedidos.QualifiedConditions().GetItem(0).Attribute(), "pedidos$pedidos.status");

  TMDOAttribute& numero = pedidos.GetAttributes().GetByName("numero");
  // A type can be given by word or by number: String becomes 1 here, and the text 6 given for
  // valor is taken as 6.
  EXPECT_EQ(numero.DataType, 1);
  // Without a fieldname the attribute's own name is the field.
  EXPECT_EQ(numero.PeekFieldName(), "numero");
  // Without a tablename the attribute goes to the first of the object's two tables.
  EXPECT_EQ(numero.TableName, "pedidos$pedidos%PEDIDOS");
  EXPECT_EQ(numero.Caption, "Numero do pedido");
  EXPECT_EQ(numero.Degenerate, 1);
  TMDOAttribute& valor = pedidos.GetAttributes().GetByName("valor");
  EXPECT_EQ(valor.DataType, 6);
  // The document gives cangroup the text x, which is no number, and the flag still comes out as 1.
  EXPECT_EQ(valor.CanGroup, 1);
  // Data hints are stored in lower case, so MONEY is compared as money.
  EXPECT_EQ(valor.DataHint, "money");
  // The flag is filled from the attribute that documents spell addictive; that spelling is part of
  // the format.
  EXPECT_EQ(valor.Additive, 1);
}

// A datatype that names an object makes a reference: Cliente is a single one, and the brackets in
// Item[] make a list. The two differ in cardinality, in the field joined on the far side and in
// what they add to the universe.
TEST_F(ReaderFormatsTest, AttributeTypesNamingObjectsBecomeOutriggers) {
  Write({{"u.mdu", "<cube><objects><object fullname=\"pedidos$pedidos\"/></objects></cube>"},
         {"pedidos.mdo", kPedidos}});
  const auto universe = Load("u.mdu");
  TMDO& pedidos = universe->GetObjects().GetByAlias("pedidos");
  TOutriggerList& outriggers = pedidos.GetOutriggers();
  ASSERT_EQ(outriggers.Count(), 2);
  // Outriggers follow the order of the attributes, so cliente is at 0 and itens at 1.
  TMDORelation& single = outriggers.GetItem(0).Relations().GetItem(0);
  EXPECT_EQ(single.Cardinality, "N-0");
  EXPECT_EQ(single.Left().SideText, "cliente");
  // The alias comes from the attribute's name and the name from the type, with its capital kept. A
  // single reference joins to OID.
  EXPECT_EQ(single.Right().SideText, "cliente$Cliente.OID");
  // A single reference has data type 0, while the list below gets 29.
  EXPECT_EQ(pedidos.GetAttributes().GetByName("cliente").DataType, 0);

  TMDOAttribute& itens = pedidos.GetAttributes().GetByName("itens");
  EXPECT_EQ(itens.DataType, 29);
  TMDORelation& list = outriggers.GetItem(1).Relations().GetItem(0);
  EXPECT_EQ(list.Cardinality, "1-N");
  // The list turns the join round: the items point back through OWNER, so the cardinality is 1-N
  // and OwnerLink is set.
  EXPECT_EQ(list.Right().SideText, "itens$Item.OWNER");
  EXPECT_EQ(list.OwnerLink, 1);

  // A single reference also registers the object it names and a universe relation.
  TMDO* cliente = universe->GetObjects().FindByKey("cliente$cliente");
  // FindByKey() returns a pointer that is null when the key is absent, so the test must stop here
  // before using it.
  ASSERT_NE(cliente, nullptr);
  // The file name keeps the capital of the type as written, although the key is found in lower
  // case.
  EXPECT_EQ(cliente->FileName(), "Cliente.mdo");
  // The count is 1 because the list reference adds no universe relation.
  ASSERT_EQ(universe->Relations().Count(), 1);
  // Here both sides carry full object keys, unlike the outrigger's relation, whose left side is
  // just the attribute name cliente.
  EXPECT_EQ(universe->Relations().GetItem(0).Left().SideText, "pedidos$pedidos.cliente");
  EXPECT_EQ(universe->Relations().GetItem(0).Right().SideText, "cliente$cliente.OID");
}

TEST_F(ReaderFormatsTest, LevelsTakeTheirTablesRolesAndMainFlag) {
  Write({{"u.mdu", "<cube><objects><object fullname=\"loja$$lojas\"/></objects></cube>"},
         {"lojas.mdo",
          "<dimension><tables><table name=\"LOJAS\"/></tables><attributes>"
          "<level name=\"regiao\" tablename=\"REGIOES\" keyattribute=\"id\" caption=\"a_regiao\">"
          "<attribute name=\"id\" datatype=\"Integer\" degenerate=\"1\" caption=\"Região\"/></level>"
          "<level name=\"lojas\" displayattribute=\"nome\">"
          "<attribute name=\"nome\" datatype=\"String\"/></level>"
          "</attributes></dimension>"}});
  const auto universe = Load("u.mdu");
  TMDO& lojas = universe->GetObjects().GetByAlias("loja");
  const TMDOLevel& regiao = lojas.GetLevels().GetByName("regiao");
  // Paths start at 1 for the first level of the document.
  EXPECT_EQ(regiao.Path, "1");
  EXPECT_EQ(regiao.Caption, "A regiao");
  // The level names its key as plain id; the stored name is prefixed with the level, as attributes
  // inside a level are.
  EXPECT_EQ(regiao.KeyAttribute, "regiao.id");
  // This level holds an attribute with a caption. The level lojas, whose only attribute has none,
  // gets 0 below.
  EXPECT_EQ(regiao.HasVisible, 1);
  EXPECT_EQ(regiao.HasVisibleDim, 1);
  EXPECT_FALSE(regiao.IsMain());
  // The level named as the document is the main one.
  EXPECT_EQ(lojas.MainLevel()->Name, "lojas");
  EXPECT_EQ(lojas.GetLevels().GetByName("lojas").DisplayAttribute, "lojas.nome");
  EXPECT_EQ(lojas.GetLevels().GetByName("lojas").HasVisible, 0);
  TMDOAttribute& id = lojas.GetAttributes().GetByName("regiao.id");
  // The level's tablename passes down to its attributes, even though REGIOES is not in the tables
  // element.
  EXPECT_EQ(id.TableName, "loja$loja%REGIOES");
  // A degenerate attribute of a dimension is not degenerate.
  EXPECT_EQ(id.Degenerate, 0);
  // This level gives no tablename, so its attribute falls back to the object's table, LOJAS.
  EXPECT_EQ(lojas.GetAttributes().GetByName("lojas.nome").TableName, "loja$loja%LOJAS");
}

TEST_F(ReaderFormatsTest, InheritedDocumentIsReadIntoTheObjectFirst) {
  // In x$pai the part after the $ names the document, so pai.mdo is read although the universe
  // never lists it as an object.
  Write({{"u.mdu", "<cube><objects><object fullname=\"filho$filho\"/></objects></cube>"},
         {"pai.mdo",
          "<fact size=\"7\"><tables><table name=\"PAI\"/></tables><attributes>"
          "<attribute name=\"a\" caption=\"A\"/></attributes></fact>"},
         {"filho.mdo",
          "<dimension inheritedfrom=\"x$pai\"><attributes><attribute name=\"a\" caption=\"Outro\"/>"
          "<attribute name=\"b\"/></attributes></dimension>"}});
  const auto universe = Load("u.mdu");
  TMDO& filho = universe->GetObjects().GetByAlias("filho");
  // The object's own root decides the kind before the inherited document is read.
  EXPECT_EQ(filho.GetKind(), kMDODimension);
  EXPECT_EQ(filho.InheritedFrom, "x$pai");
  // Reading pai.mdo in between must not leave its name behind; the current document is the
  // object's own again.
  EXPECT_EQ(filho.CurrentDocument, "filho.mdo");
  // Both documents define a, and the count of 2 shows that the second definition changes the
  // inherited attribute instead of adding another.
  ASSERT_EQ(filho.GetAttributes().Count(), 2);
  EXPECT_EQ(filho.GetAttributes().GetByName("a").Caption, "Outro");
  // The table is inherited from pai.mdo but qualified with the child's key, so b, which names no
  // table, lands on filho$filho%PAI.
  EXPECT_EQ(filho.GetAttributes().GetByName("b").TableName, "filho$filho%PAI");
}

// A contract root makes a dimension marked as a contract. The document lists no tables; one is
// made from the document's name and its fields from the attributes.
TEST_F(ReaderFormatsTest, ContractObjectGetsItsSchemaAndFields) {
  Write({{"u.mdu", "<cube><objects><object fullname=\"c$$shop.orders\"/></objects></cube>"},
         {"shop.orders.mdo",
          "<contract><attributes><attribute name=\"id\" datatype=\"Integer\"/>"
          "<attribute name=\"name\" datatype=\"String\" datasize=\"40\"/></attributes></contract>"}});
  const auto universe = Load("u.mdu");
  TMDO& contract = universe->GetObjects().GetByAlias("c");
  EXPECT_EQ(contract.GetKind(), kMDODimension);
  EXPECT_EQ(contract.IsContract, 1);
  ASSERT_EQ(contract.GetTables().Count(), 1);
  TTablesSchema& schema = contract.GetTables().GetItem(0);
  // The dots of shop.orders.mdo become underscores and CONTRACT_ goes in front.
  EXPECT_EQ(schema.PhysicalName, "CONTRACT_shop_orders_mdo");
  // The table's name wraps the physical name in #replace(...), so the two must not be used for one
  // another.
  EXPECT_EQ(schema.Name(), "#replace(CONTRACT_shop_orders_mdo)");
  ASSERT_EQ(schema.FieldCount(), 2);
  // Fields count from 0 in attribute order, so index 1 is the second attribute, name, with its
  // datasize of 40.
  EXPECT_EQ(schema.GetField(1).Name, "name");
  EXPECT_EQ(schema.GetField(1).Size, 40);
}

TEST_F(ReaderFormatsTest, NestedClassIsReadFromItsDocument) {
  // Both objects come from the single document vendas.mdc: the path vendas/pedido leads first to
  // the class vendas and then to the class pedido nested in it.
  Write({{"n.mdn",
          "<namespace><classes><class name=\"pedido$$vendas/pedido\"/>"
          "<class name=\"vendas$$vendas\"/></classes></namespace>"},
         {"vendas.mdc",
          "<class caption=\"Vendas\"><tables><table name=\"VENDAS\" designrect.right=\"90\"/>"
          "</tables><attribute name=\"id\" OID=\"true\"/>"
          "<class name=\"pedido\" size=\"$10\"><implements name=\"Fact\"/>"
          "<attribute name=\"numero\" ODA=\"true\" degenerate=\"0\"/>"
          "<attribute name=\"total\" addictive=\"1\" datatype=\"Float\"/></class></class>"}});
  const auto universe = Load("n.mdn");
  TMDO& pedido = universe->GetObjects().GetByAlias("pedido");
  // The kind comes from the implements element naming Fact, since the root of this format is the
  // same for facts and dimensions. The outer class has no such element and is a dimension.
  EXPECT_EQ(pedido.GetKind(), kMDOFact);
  // The $ prefix works for sizes as well: $10 is 16.
  EXPECT_EQ(pedido.GetSize(), 16);
  TMDOAttribute& numero = pedido.GetAttributes().GetByName("numero");
  // A class attribute without a caption gets one from its name, with the first letter raised.
  EXPECT_EQ(numero.Caption, "Numero");
  // ODA="true" makes the attribute degenerate even though the document also says degenerate="0".
  EXPECT_EQ(numero.Degenerate, 1);
  EXPECT_EQ(pedido.HasDegenerateCaption, 1);
  // Without tables of its own, the class's attributes go to a table of its contract.
  EXPECT_EQ(numero.TableName, "pedido$pedido%vendas_pedido");
  // The contract name keeps the slash of the class path, while the table name built from it uses
  // an underscore.
  EXPECT_EQ(pedido.GetTables().GetItem(0).ContractName, "vendas/pedido");
  // An additive attribute of a class also becomes a sum measure of the universe, named measures,
  // then the object's alias, then the attribute.
  EXPECT_EQ(universe->GetMeasures().GetMeasure("measures.pedido.total").AggregateExpression,
            "sum(pedido.total)");

  TMDO& vendas = universe->GetObjects().GetByAlias("vendas");
  // The class format also accepts the spelling with a dot, designrect.right.
  EXPECT_EQ(vendas.GetTables().GetItem(0).DesignRight, 90);
  // The attribute gives no datatype; being marked as the OID it gets 3, and it becomes the key of
  // the unnamed level.
  EXPECT_EQ(vendas.GetAttributes().GetByName("id").DataType, 3);
  EXPECT_EQ(vendas.GetLevels().FindByName("")->KeyAttribute, "id");
  EXPECT_EQ(vendas.GetKind(), kMDODimension);
}

TEST_F(ReaderFormatsTest, ExtensionDocumentsAreMergedOnTop) {
  // An extension is named after its base document with ! and its own name before the file type:
  // u!extra.mdu extends u.mdu and o!mais.mdo extends o.mdo.
  Write({{"u.mdu",
          "<cube><objects><object fullname=\"o$o\"/></objects>"
          "<measures><measure name=\"total\" expression=\"sum(o.v)\"/></measures>"
          "<kpigroups><kpigroup name=\"g\"><dimensions/></kpigroup></kpigroups>"
          "<perspectives><perspective name=\"p\" caption=\"Principal\"><items>"
          "<dimension name=\"o\"/></items></perspective></perspectives></cube>"},
         {"u!extra.mdu",
          "<cube><measures><measure name=\"media\" expression=\"avg(o.v)\"/></measures>"
          "<kpigroups><kpigroup name=\"h\"><dimensions/></kpigroup></kpigroups>"
          "<perspectives><perspective name=\"p\" caption=\"Outra\"><items>"
          "<measure name=\"media\"/></items></perspective></perspectives></cube>"},
         {"o.mdo", "<fact><tables><table name=\"O\"/></tables><attributes>"
                   "<attribute name=\"v\"/></attributes></fact>"},
         {"o!mais.mdo", "<dimension><attributes><attribute name=\"w\" caption=\"W\"/></attributes></dimension>"}});
  // The broker's storage lists a document's extensions; the folder storage lists none.
  const auto universe = Load("u.mdu", true);
  // Measures add up over the documents, so both the base one and the extension's are found.
  EXPECT_NE(universe->GetMeasures().Find("total"), nullptr);
  EXPECT_NE(universe->GetMeasures().Find("media"), nullptr);
  // The KPI groups are read anew with every document; the perspectives stay and grow.
  ASSERT_EQ(universe->GetKpiGroups().Count(), 1);
  EXPECT_EQ(universe->GetKpiGroups().GetItem(0).Name, "h");
  ASSERT_EQ(universe->GetPerspectives().Count(), 1);
  TMDPerspective& perspective = universe->GetPerspectives().GetItem(0);
  // Both documents define the perspective p. The first caption stays, and the items of the second
  // are added to those already there.
  EXPECT_EQ(perspective.Caption, "Principal");
  EXPECT_EQ(perspective.Dimensions, std::vector<std::string>{"o"});
  EXPECT_EQ(perspective.Measures, std::vector<std::string>{"media"});
  // After the extension is read the current document is the base again, and the same holds for the
  // object below.
  EXPECT_EQ(universe->CurrentDocument, "u.mdu");

  TMDO& object = universe->GetObjects().GetByAlias("o");
  ASSERT_EQ(object.GetAttributes().Count(), 2);
  // The extension declares no table, so its attribute w takes the table the base document brought.
  EXPECT_EQ(object.GetAttributes().GetByName("w").TableName, "o$o%O");
  EXPECT_EQ(object.CurrentDocument, "o.mdo");
  // An extension's root does not change a kind already known.
  EXPECT_EQ(object.GetKind(), kMDOFact);
}

// The main universe file also reads the storage documents "kpigroups" and "kpis" (kept by
// the broker) and builds one target fact per KPI group.
TEST_F(ReaderFormatsTest, MainUniverseBuildsTargetFactsOfItsKpiGroups) {
  // The two stored documents have no file type in their names. KPIs come from two places here, the
  // perspective's items and the document kpis, and both can refer to the group metas.
  Write({{"castelwyn.mdu",
          "<cube><objects><object fullname=\"vendas$vendas\"/></objects>"
          "<perspectives><perspective name=\"p\"><items><kpi name=\"vendas.margem\" "
          "expression=\"sum(vendas.margem)\" groupname=\"metas\"/><kpi name=\"solta\" "
          "expression=\"count(vendas.id)\"/></items></perspective></perspectives></cube>"},
         {"vendas.mdo",
          "<fact><tables><table name=\"VENDAS\"/></tables><attributes>"
          "<attribute name=\"loja\"/><attribute name=\"margem\"/></attributes></fact>"},
         {"kpigroups",
          "<kpigroups><kpigroup name=\"metas\" timedimension=\"vendas.mes\"><dimensions>"
          "<dimension name=\"vendas.loja\" fieldname=\"loja.id\"/>"
          "<dimension name=\"nada.x\" fieldname=\"x\"/></dimensions></kpigroup></kpigroups>"},
         {"kpis",
          "<kpis><kpi name=\"vendas/volume\" expression=\"count(vendas.loja)\" "
          "groupname=\"metas\" description=\"o_volume\"/></kpis>"}});
  TColumnsUniverse universe;
  // These columns become the target fact's attributes, so they must be set before the load. The
  // expected expressions below name them in lower case.
  universe.Columns["kpigroup_metas_target"] = {Column("LOJA_ID"), Column("VENDAS_MARGEM_TARGET")};
  Use(universe, true);
  // The name is given in another case than the stored one and must still be recognized as the main
  // universe file.
  universe.LoadFromFile("Castelwyn.MDU");

  TMDOMeasureList& measures = universe.GetMeasures();
  // The KPI vendas.margem becomes the measure vendas_margem.value, with the dot replaced, and its
  // filter names the target fact of its group.
  EXPECT_EQ(measures.GetMeasure("vendas_margem.value").AggregateExpression,
            "sum(vendas.margem){f: exists kpigroup_metas_target}");
  // A KPI without a group still gets the filter; the empty group name leaves two underscores
  // together in kpigroup__target.
  EXPECT_EQ(measures.GetMeasure("solta.value").AggregateExpression,
            "count(vendas.id){f: exists kpigroup__target}");
  // This KPI comes from the document kpis, and the slash in its name is replaced like a dot.
  EXPECT_EQ(measures.GetMeasure("vendas_volume.value").AggregateExpression,
            "count(vendas.loja){f: exists kpigroup_metas_target}");
  // The target measure sums the column named after the KPI with _target at the end.
  EXPECT_EQ(measures.GetMeasure("vendas_margem.target").AggregateExpression,
            "sum(kpigroup_metas_target.vendas_margem_target)");
  // A target measure exists for this KPI too, although the columns above list none for it.
  EXPECT_NE(measures.Find("vendas_volume.target"), nullptr);
  EXPECT_EQ(universe.GetKpis().GetByName("vendas/volume").Description, "O volume");

  TMDO& target = universe.GetObjects().GetByKey("kpigroup_metas_target$kpigroup_metas_target");
  EXPECT_EQ(target.GetKind(), kMDOFact);
  EXPECT_EQ(target.GetTables().GetItem(0).QualifiedName,
            "kpigroup_metas_target$kpigroup_metas_target%kpigroup_metas_target");
  // One attribute for each of the two columns set above.
  EXPECT_EQ(target.GetAttributes().Count(), 2);
  ASSERT_EQ(universe.Relations().Count(), 2);
  // The group's fieldname loja.id is matched to the fact's attribute loja_id, with the dot
  // replaced. The right side is the dimension path vendas.loja with the object's full key.
  EXPECT_EQ(universe.Relations().GetItem(0).Left().SideText,
            "kpigroup_metas_target$kpigroup_metas_target.loja_id");
  EXPECT_EQ(universe.Relations().GetItem(0).Right().SideText, "vendas$vendas.loja");
  // A dimension path the universe does not have still gets its relation, with no right side.
  EXPECT_EQ(universe.Relations().GetItem(1).Right().SideText, "");
}

// Uses the same kind of storage as the extension test, and kpis does hold a KPI, so it is the name
// of the universe file that keeps both lists empty.
TEST_F(ReaderFormatsTest, OtherUniverseFilesLeaveTheStoredKpisAlone) {
  Write({{"u.mdu", "<cube/>"},
         {"kpigroups", ""},
         {"kpis", "<kpis><kpi name=\"k\" expression=\"sum(x)\"/></kpis>"}});
  const auto universe = Load("u.mdu", true);
  EXPECT_EQ(universe->GetKpis().Count(), 0);
  EXPECT_EQ(universe->GetKpiGroups().Count(), 0);
}

}  // namespace
}  // namespace qel::test
