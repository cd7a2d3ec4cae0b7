// A build with a configured backend: the values reach the accessors unchanged and the gate is on.
#include "app/configuration.h"

#include <gtest/gtest.h>

namespace calmora {
namespace {

TEST(ConfigurationGated, ConfiguredBackendIsParsedAndGates) {
    EXPECT_EQ(Calmora::Supabase::urlString(), QStringLiteral("https://backend.calmora.invalid"));
    EXPECT_EQ(Calmora::Supabase::url(), QUrl(QStringLiteral("https://backend.calmora.invalid")));
    EXPECT_EQ(Calmora::Supabase::publishableKey().size(), 46);
    EXPECT_TRUE(Calmora::Supabase::publishableKey().startsWith(QStringLiteral("sb_publishable_")));
    EXPECT_TRUE(Calmora::Supabase::isConfigured());
    EXPECT_TRUE(Calmora::googleClientID().endsWith(QStringLiteral(".apps.googleusercontent.com")));
    EXPECT_TRUE(Calmora::websiteURL().isValid());
}

} // namespace
} // namespace calmora
