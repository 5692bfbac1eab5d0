// The PostgreSQL store's URIs: which -db values are URIs, how they are shown,
// and that libpq's own errors about a URI never show its password.

#include <gtest/gtest.h>

#include <string>

#include "mirror/postgres_store.h"

namespace tve::mirror {
namespace {

TEST(MirrorPostgresTest, TellsURIsFromFiles) {
  EXPECT_TRUE(isPostgresURI("postgres://h/db"));
  EXPECT_TRUE(isPostgresURI("postgresql://"));
  EXPECT_FALSE(isPostgresURI("mirror.db"));
  EXPECT_FALSE(isPostgresURI("./postgres://x"));
  EXPECT_FALSE(isPostgresURI("POSTGRES://h/db"));  // libpq's prefixes are lower case
  EXPECT_FALSE(isPostgresURI("host=h dbname=db"));
}

TEST(MirrorPostgresTest, ShowsPasswordsAsStars) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  const Case cases[] = {
      {"postgres://h/db", "postgres://h/db"},
      {"postgresql://u@h:5432/db", "postgresql://u@h:5432/db"},
      {"postgresql://u:s3cret@h:5432/db", "postgresql://u:***@h:5432/db"},
      {"postgresql://u:@h/db", "postgresql://u:***@h/db"},
      {"postgres://u:p%40ss@h/db?sslmode=require", "postgres://u:***@h/db?sslmode=require"},
      {"postgres://h/db?password=s3cret", "postgres://h/db?password=***"},
      {"postgres://h/db?user=u&password=s3cret&sslmode=require", "postgres://h/db?user=u&password=***&sslmode=require"},
      {"postgres://u:a@h/db?password=b&password=c", "postgres://u:***@h/db?password=***&password=***"},
      // libpq decodes the parameters' names too.
      {"postgres://h/db?pass%77ord=s3cret", "postgres://h/db?pass%77ord=***"},
      {"postgres://h/db?passwordx=1&xpassword=2", "postgres://h/db?passwordx=1&xpassword=2"},
      {"postgres://h/db?options=-csearch_path%3Dm2", "postgres://h/db?options=-csearch_path%3Dm2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(shownPostgresURI(c.uri), c.shown);
  }
}

TEST(MirrorPostgresTest, KeepsPasswordsOutOfLibpqErrors) {
  // URIs that libpq refuses before connecting, some quoting the piece at fault.
  const char* uris[] = {
      "postgresql://u:pw%zzsecret@127.0.0.1:1/db",
      "postgresql://u@127.0.0.1:1/db?password=pw%zzsecret",
      "postgresql://u:pwsecret@127.0.0.1:1/db?bogus=1",
      // A "?" or "/" in the password: libpq quotes all or part of it.
      "postgresql://u:pw?%zzsecret@127.0.0.1:1/db",
      "postgresql://u:pw/%zzsecret@127.0.0.1:1/db",
  };
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    const std::string shown = shownPostgresURI(uri);
    auto store = openPostgresStore(uri, shown, PostgresOpen{});
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().text.rfind("mirror " + shown + ": ", 0), 0u) << store.error().text;
    EXPECT_EQ(store.error().text.find("secret"), std::string::npos) << store.error().text;
  }
}

}  // namespace
}  // namespace tve::mirror
