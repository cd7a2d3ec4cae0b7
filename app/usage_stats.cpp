#include "app/usage_stats.h"

#include "app/configuration.h"

namespace calmora {

UsageStats::UsageStats(QObject* parent) : UsageStats(Clock{}, parent) {}

UsageStats::UsageStats(Clock clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_path(filePath()) {}

QVariantMap UsageStats::daysVariant() const { return {}; }
void UsageStats::add(double) {}
void UsageStats::recordFile(double) {}
void UsageStats::save() {}
double UsageStats::today() const { return 0.0; }
QList<UsageDay> UsageStats::lastWeek() const { return {}; }
QString UsageStats::format(double) { return {}; }
QString UsageStats::filePath() { return appSupportDirectory() + QStringLiteral("/usage-stats.json"); }
QString UsageStats::dayKey(const QDate&) const { return {}; }
QDate UsageStats::currentDate() const { return {}; }
void UsageStats::load() {}

} // namespace calmora
