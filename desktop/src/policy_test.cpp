/*
 * Table tests for the policy functions: the exact text of the app's security policy and the
 * artifact policy's lack of a connect rule. They also cover each address's classification in any
 * frame and in the main frame, artifact id extraction, and which addresses count as external.
 */
#include "policy.h"

#include <gtest/gtest.h>

namespace pelmora::desktop {
namespace {

TEST(Policy, ContentSecurityPolicyText) {
  EXPECT_EQ(ContentSecurityPolicy(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https: http://localhost:* http://127.0.0.1:*; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost; "
            "frame-src http://localhost:* http://127.0.0.1:* https: blob: pelmora-artifact:; "
            "media-src 'self' blob: data:");
  // Artifacts may run their own scripts but reach nothing outside.
  EXPECT_NE(ArtifactContentSecurityPolicy().find("default-src 'none'"), std::string::npos);
  // With no connect-src, fetches fall back to default-src 'none', so artifact scripts cannot reach
  // the network.
  EXPECT_EQ(ArtifactContentSecurityPolicy().find("connect-src"), std::string::npos);
}

TEST(Policy, Navigations) {
  using N = Navigation;
  // any is the expected ClassifyNavigation result and main the ClassifyMainFrame one, both without
  // the development origin.
  struct Case {
    const char* uri;
    N any, main;
  } cases[] = {
      {"pelmora://localhost/index.html", N::Allow, N::Allow},
      {"PELMORA://LOCALHOST/x", N::Allow, N::Allow},
      {"pelmora://localhost", N::Allow, N::Allow},
      {"pelmora://localhost.evil/x", N::Refuse, N::Refuse},
      {"pelmora://other/x", N::Refuse, N::Refuse},
      {"https://example.com/", N::Allow, N::OpenExternally},
      {"http://127.0.0.1:5173/", N::Allow, N::OpenExternally},
      {"mailto:a@b.c", N::OpenExternally, N::OpenExternally},
      {"tel:+8613800000000", N::OpenExternally, N::OpenExternally},
      {"file:///home/u/dropped.txt", N::Refuse, N::Refuse},
      {"javascript:alert(1)", N::Refuse, N::Refuse},
      {"ftp://example.com/", N::Refuse, N::Refuse},
      {"pelmora-artifact://abc/", N::Allow, N::Refuse},
      {"blob:pelmora://localhost/1", N::Allow, N::Refuse},
      {"about:blank", N::Allow, N::Refuse},
      {"about:srcdoc", N::Allow, N::Refuse},
      {"about:blank#x", N::Allow, N::Refuse},
      {"about:config", N::Refuse, N::Refuse},
      {"data:text/html,hi", N::Allow, N::Refuse},
      {"http://localhost:1420/", N::Allow, N::OpenExternally},
      {"", N::Refuse, N::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyNavigation(c.uri), c.any) << c.uri;
    EXPECT_EQ(ClassifyMainFrame(c.uri), c.main) << c.uri;
  }
  // The development origin counts as the app's only in development builds.
  EXPECT_EQ(ClassifyMainFrame("http://localhost:1420/index.html", true), N::Allow);
  // A longer port is a different origin, because hasOrigin needs '/', '?', '#' or the end right
  // after ":1420". The address is only an external http one.
  EXPECT_EQ(ClassifyMainFrame("http://localhost:14200/", true), N::OpenExternally);
}

TEST(Policy, ArtifactIds) {
  EXPECT_EQ(ArtifactId("pelmora-artifact://abc/"), "abc");
  EXPECT_EQ(ArtifactId("pelmora-artifact://abc?x"), "abc");
  EXPECT_EQ(ArtifactId("PELMORA-ARTIFACT://abc/x#y"), "abc");
  // An artifact address with nothing after the colon still has an id, the empty one, unlike other
  // schemes, which give none.
  EXPECT_EQ(ArtifactId("pelmora-artifact:"), "");
  EXPECT_FALSE(ArtifactId("pelmora://localhost/"));
  EXPECT_FALSE(ArtifactId("https://abc/"));
}

TEST(Policy, ExternalAddresses) {
  for (const char* u : {"http://a.b/", "https://a.b/x?y", "mailto:x@y", "tel:123", "HTTPS://A.B/"})
    EXPECT_TRUE(IsExternalURL(u)) << u;
  // "http:/no-slashes" lacks "://", "https" has no colon, and "data:" and "ssh" are schemes
  // outside the four external ones.
  for (const char* u : {"file:///etc/passwd", "javascript:x", "http:/no-slashes", "pelmora://localhost/", "data:,x",
                        "ssh://host", "", "https"})
    EXPECT_FALSE(IsExternalURL(u)) << u;
}

}  // namespace
}  // namespace pelmora::desktop
