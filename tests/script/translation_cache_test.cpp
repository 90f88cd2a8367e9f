// The kept translations: a statement translated again under the same conditions is served
// from the cache with the same text and the same tables reported, and nothing that could
// change the result is ever served stale.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/exception.h"
#include "foundation/hash_map.h"
#include "script/translator_fixture.h"

namespace qel {
namespace {

// Holds both results of one translation: the statement written, and the tables in the order and as
// often as they were reported to the listener. A kept translation has to give back both, because a
// caller's listener must hear of the tables on a hit too.
struct Translation {
  std::string sql;
  std::vector<std::string> tables;
};

// Sets a listener on every call, which is part of what tells translations apart. The substitutions
// and their text are borrowed pointers; null for both means that there are none.
Translation TranslateOnce(const std::string& sql, TTranslatorOptions options, const TTableFieldsSource& source,
                const THashMap* substitutions = nullptr, const std::string* substitutions_text = nullptr) {
  Translation result;
  TFilterParams params;
  params.sql = sql;
  params.options = options;
  params.table_fields = source;
  params.substitutions = substitutions;
  params.substitutions_text = substitutions_text;
  params.on_table_access = [&](const std::string& table) { result.tables.push_back(table); };
  TranslateSql(params, result.sql);
  return result;
}

TEST(KeptTranslations, ServeTheSameTextAndTablesAgain) {
  // The kept translations are shared by the whole process, so the counts below hold only after
  // they have been emptied.
  ClearKeptTranslations();
  FixtureDatabase database("kept-same");
  const std::string sql = "select p.id, nome from pedidos p join clientes c on c.id = p.cliente";
  const Translation first = TranslateOnce(sql, kResolve, database.source);
  EXPECT_EQ(KeptTranslationCount(), 1u);
  const Translation again = TranslateOnce(sql, kResolve, database.source);
  // A count that stays at 1 shows that the second call used the same key and added no entry.
  EXPECT_EQ(KeptTranslationCount(), 1u);
  EXPECT_EQ(again.sql, first.sql);
  EXPECT_EQ(again.tables, first.tables);
  // The tables do not come in the order of the statement, which names pedidos first.
  EXPECT_EQ(first.tables, (std::vector<std::string>{"clientes", "pedidos"}));
  EXPECT_EQ(first.sql,
            "select p.id , c.nome from pedidos p join clientes c on ( c.id = p.cliente )");
  // Without a listener the same statement is another translation (it reads no tables out).
  TFilterParams quiet;
  quiet.sql = sql;
  quiet.options = kResolve;
  quiet.table_fields = database.source;
  std::string out;
  TranslateSql(quiet, out);
  EXPECT_EQ(out, first.sql);
  EXPECT_EQ(KeptTranslationCount(), 2u);
}

TEST(KeptTranslations, EveryPartOfTheKeyKeepsTranslationsApart) {
  ClearKeptTranslations();
  FixtureDatabase database("kept-apart");
  FixtureDatabase renamed("kept-apart-renamed");
  // This loader knows pedidos_2020 alone, so the column can be resolved only when the substituted
  // name is the one looked up.
  renamed.source.load = [](const std::string& table, std::vector<TTableFieldInfo>& fields) {
    if (table != "pedidos_2020") return false;
    fields = {{"ID", 3, 4}};
    return true;
  };
  THashMap substitutions;
  substitutions.SetValue("pedidos", "pedidos_2020");
  // The text has to state the same pairs as the map, since it is what stands for the map when
  // translations are told apart.
  const std::string substitutions_text = "pedidos=pedidos_2020\n";
  THashMap none;
  const std::string none_text;

  struct Case {
    const char* name;
    TTranslatorOptions options;
    const TTableFieldsSource* source;
    const THashMap* substitutions;
    const std::string* text;
    const char* expected;
  };
  const Case cases[] = {
      {"resolved", kResolve, &database.source, nullptr, nullptr,
       "select pedidos.id from pedidos where pedidos.id = :id"},
      {"quoted_parameters", MakeTranslatorOptions({2, 3, 18}), &database.source, nullptr, nullptr,
       "select pedidos.id from pedidos where pedidos.id = :\"id\""},
      {"bracketed_parameters", MakeTranslatorOptions({2, 3, 21}), &database.source, nullptr,
       nullptr, "select pedidos.id from pedidos where pedidos.id = :[id]"},
      {"empty_substitutions", kResolve, &database.source, &none, &none_text,
       "select pedidos.id from pedidos where pedidos.id = :id"},
      {"substituted", kResolve, &renamed.source, &substitutions, &substitutions_text,
       "select pedidos.id from pedidos_2020 pedidos where pedidos.id = :id"},
  };
  // Twice over, in turns: each case gets its own text every time.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      EXPECT_EQ(TranslateOnce("select id from pedidos where id = :id", c.options, *c.source, c.substitutions,
                    c.text)
                    .sql,
                c.expected);
    }
  }
  // No substitutions and an empty map translate alike: one translation for both.
  EXPECT_EQ(KeptTranslationCount(), std::size(cases) - 1);

  // Other substitutions (the data-sources file changed) are another key.
  THashMap other;
  other.SetValue("pedidos", "pedidos_2021");
  const std::string other_text = "pedidos=pedidos_2021\n";
  // A std::function cannot be compared with another, so the new loader comes with a new database
  // name that can tell the sources apart.
  renamed.source.database = "kept-apart-renamed-2021";
  renamed.source.load = [](const std::string& table, std::vector<TTableFieldInfo>& fields) {
    if (table != "pedidos_2021") return false;
    fields = {{"ID", 3, 4}};
    return true;
  };
  // The substituted table takes the old name as its alias, so pedidos.id stays valid in the rest
  // of the statement.
  EXPECT_EQ(TranslateOnce("select id from pedidos where id = :id", kResolve, renamed.source, &other, &other_text).sql,
            "select pedidos.id from pedidos_2021 pedidos where pedidos.id = :id");
}

TEST(KeptTranslations, WhatCouldChangeTheResultIsNotKept) {
  ClearKeptTranslations();
  FixtureDatabase database("kept-not");
  const std::string sql = "select id from pedidos";

  // Row filters of the caller.
  TFilters filters;
  filters.Add("EMPRESA", "#.EMPRESA = 1", false, "");
  // Each step in this test expects a count of zero, so none of them may leave an entry behind for
  // the next.
  Translate(sql, kResolve, &filters);
  EXPECT_EQ(KeptTranslationCount(), 0u);

  // Limits asked for.
  {
    TFilterParams params;
    params.sql = "select first 5 id from pedidos";
    params.options = MakeTranslatorOptions({2, 3, 22});
    params.table_fields = database.source;
    TTranslationLimits limits;
    std::string out;
    TranslateSql(params, out, &limits);
    // The limit is handed back beside the text, so the text alone would not be the whole result.
    EXPECT_EQ(limits.first, 5);
    EXPECT_EQ(KeptTranslationCount(), 0u);
  }

  // Substitutions given without their text.
  THashMap substitutions;
  substitutions.SetValue("clientes", "clientes_2020");
  // The statement does not even use clientes. What counts is that substitutions were given without
  // a text, not whether one applies.
  TranslateOnce(sql, kResolve, database.source, &substitutions, nullptr);
  EXPECT_EQ(KeptTranslationCount(), 0u);
}

TEST(KeptTranslations, ATableTheDatabaseLackedIsLookedForAgain) {
  ClearKeptTranslations();
  std::atomic<bool> exists{false};
  TTableFieldsSource source;
  source.database = "kept-later-table";
  source.load = [&](const std::string& table, std::vector<TTableFieldInfo>& fields) {
    // Answers false until the table exists, and the flag is read again on each call.
    if (!exists || table != "novos") return false;
    fields = {{"ID", 3, 4}};
    return true;
  };
  std::string before;
  // An unknown table may end in an exception or in some text. The test accepts either, and only
  // requires that nothing is kept and that the later result differs.
  try {
    before = TranslateOnce("select id from novos", kResolve, source).sql;
  } catch (const Exception& e) {
    before = e.what();
  }
  EXPECT_EQ(KeptTranslationCount(), 0u);
  exists = true;  // created meanwhile
  // No cache is cleared in between, so the failed lookup must not have been remembered for this
  // database either.
  const std::string after = TranslateOnce("select id from novos", kResolve, source).sql;
  EXPECT_EQ(after, "select novos.id from novos");
  EXPECT_NE(before, after);
  EXPECT_EQ(KeptTranslationCount(), 1u);
}

TEST(KeptTranslations, ClearingTheColumnCacheRetiresThem) {
  ClearKeptTranslations();
  std::atomic<bool> moved{false};
  TTableFieldsSource source;
  source.database = "kept-moved-column";
  source.load = [&](const std::string& table, std::vector<TTableFieldInfo>& fields) {
    // The comparison swaps the owner of VALOR: with moved false only pedidos has it, with moved
    // true pedidos lacks it and clientes has it.
    const bool here = (table == "pedidos") != moved.load();
    fields = {{"ID", 3, 4}};
    if (here) fields.push_back({"VALOR", 6, 8});
    return table == "pedidos" || table == "clientes";
  };
  const std::string sql = "select valor from pedidos p, clientes c";
  EXPECT_EQ(TranslateOnce(sql, kResolve, source).sql, "select p.valor from pedidos p , clientes c");
  moved = true;  // the column moved to the other table
  // The loader already gives the new columns, yet the old text is still served: a change in the
  // database is not noticed by itself.
  EXPECT_EQ(TranslateOnce(sql, kResolve, source).sql, "select p.valor from pedidos p , clientes c");
  // Emptying the column cache must drop the translations as well, as they were written from those
  // columns.
  ClearSqlTranslationCache();
  EXPECT_EQ(KeptTranslationCount(), 0u);
  EXPECT_EQ(TranslateOnce(sql, kResolve, source).sql, "select c.valor from pedidos p , clientes c");
}

TEST(KeptTranslations, ManyThreadsGetWhatASingleTranslationGives) {
  FixtureDatabase database("kept-threads");
  const std::vector<std::string> statements = {
      "select id from pedidos where id = :id",
      "select p.id, nome from pedidos p join clientes c on c.id = p.cliente",
      "select descricao from produtos where id in (select produto from itens)",
      "update pedidos set valor = 1 where id = :id",
      "delete from itens where pedido = :id",
  };
  const std::vector<TTranslatorOptions> options = {kResolve, MakeTranslatorOptions({2, 3, 18})};
  std::vector<Translation> expected;
  ClearKeptTranslations();
  for (const std::string& sql : statements) {
    // Expected results are made one at a time on a single thread, in pairs per statement, which
    // fixes the index used below.
    for (const TTranslatorOptions& o : options) expected.push_back(TranslateOnce(sql, o, database.source));
  }
  // Starts the threads with no kept translations, so that they compete to store them as well as to
  // read them.
  ClearKeptTranslations();
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // With ten expected results, n = 7 means statement 3 with option set 1. Adding t makes the
        // threads start at different entries.
        const size_t n = static_cast<size_t>(i + t) % expected.size();
        const Translation got = TranslateOnce(statements[n / options.size()], options[n % options.size()],
                                    database.source);
        // Each thread writes to its own element, so the counters need no lock; they are read after
        // all threads have been joined.
        if (got.sql != expected[n].sql || got.tables != expected[n].tables)
          ++wrong[static_cast<size_t>(t)];
        // Thread 0 clears the caches four times, after rounds 50, 100, 150 and 200, while other
        // threads may be reading or storing.
        if (i % 50 == 49 && t == 0) ClearSqlTranslationCache();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace qel
