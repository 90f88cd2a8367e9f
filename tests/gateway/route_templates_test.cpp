// Route templates rewrite a request's URL: the first template whose tokens match, with its
// placeholders bound to the URL's tokens; any other URL stays as it came.
#include <gtest/gtest.h>

#include "gateway/route_templates.h"

namespace qel {
namespace {

// Runs ApplyRouteTemplates over one shared table whose order is part of the test. Two entries have
// the same pattern "/app/{name}", so "/second-match" must not show up, and "/App/{name}" differs
// from them in case alone.
const std::vector<TRouteTemplate> kRoutes = {
    {"/app/{name}", "/files/web-apps/{name}/index.html"},
    {"/api/c/{id}", "/api/sample/customers/get?ID={id}"},
    {"/api/c/{id}/{field}", "/api/sample/customers/get/{field}/$value?ID={id}&{missing}x"},
    {"/App/{name}", "/never"},
    {"/app/{name}", "/second-match"},
};

// The name becomes the end of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct RouteCase {
  const char* name;
  const char* url;
  const char* routed;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTemplates : public ::testing::TestWithParam<RouteCase> {};

// "/api/c/42/PHOTO" has a token too many for "/api/c/{id}", so the next template binds id and
// field; {missing} has no value and leaves just "&x".
TEST_P(RouteTemplates, RewriteTheUrl) {
  EXPECT_EQ(ApplyRouteTemplates(kRoutes, GetParam().url), GetParam().routed) << GetParam().url;
}

// Where nothing matches, the expected text is the URL itself.
INSTANTIATE_TEST_SUITE_P(
    Gateway, RouteTemplates,
    ::testing::Values(
        RouteCase{"AWordWithDashesAndDotsIsOneToken", "/app/web-apps.v2", "/files/web-apps/web-apps.v2/index.html"},
        RouteCase{"ThePlaceholderGoesIntoTheQuery", "/api/c/42", "/api/sample/customers/get?ID=42"},
        RouteCase{"TwoPlaceholdersAndAnUnboundOneEmpty", "/api/c/42/PHOTO",
                  "/api/sample/customers/get/PHOTO/$value?ID=42&x"},
        RouteCase{"CaseCounts", "/APP/x", "/APP/x"},
        RouteCase{"TheFirstMatchWins", "/App/x", "/never"},
        RouteCase{"MoreTokensMatchNothing", "/app/a/b", "/app/a/b"},
        RouteCase{"APlaceholderIsOneToken", "/app/a b", "/app/a b"},
        RouteCase{"BracesOfTheUrlAreNoPlaceholders", "/app/{name}", "/app/{name}"},
        RouteCase{"NoTemplateLeavesTheUrl", "/api/sample/customers/list?CITY=Porto",
                  "/api/sample/customers/list?CITY=Porto"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST(RouteTemplates, NoTemplatesLeaveEveryUrl) {
  EXPECT_EQ(ApplyRouteTemplates({}, "/x/{y}"), "/x/{y}");
}

}  // namespace
}  // namespace qel
