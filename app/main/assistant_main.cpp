#include "main/assistant_main.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

#include "core/app_log.h"
#include "data/storage/preferences_store.h"
#include "presentation/app_host.h"
#include "presentation/desktop_assistant_app.h"

#ifndef VELMORA_APP_ENV
#define VELMORA_APP_ENV "prod"
#endif

// The screens live in a static library: its resources must be registered by hand.
static void registerScreens() { Q_INIT_RESOURCE(qml); }

namespace velmora {

const char* buildEnvironmentName() { return VELMORA_APP_ENV; }

void validateAssistantEnvironment(const std::string& name) {
  if (name != "dev" && name != "prod") throw std::logic_error("APP_ENV 无效");
}

std::unique_ptr<QTranslator> installQtTranslations(const QLocale& locale) {
  auto translator = std::make_unique<QTranslator>();
  // "qt_<locale>" names the catalogues of every Qt module.
  if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    AppLog::info(log_category::kApp, "no Qt translations for " + locale.name().toStdString());
    return nullptr;
  }
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

AssistantApp::~AssistantApp() {
  root.reset();  // the root view goes before the preferences it reads
}

std::unique_ptr<AssistantApp> runAssistantApp(AppHost& host, const AssistantStartOptions& options) {
  CrashLogger::install();
  registerScreens();
  // The screens speak Chinese (China); English is the other supported locale.
  const QLocale locale(QLocale::Chinese, QLocale::China);
  QLocale::setDefault(locale);
  try {
    validateAssistantEnvironment(options.environment);
    auto app = std::make_unique<AssistantApp>();
    app->qtTexts = installQtTranslations(locale);
    app->preferences = PreferencesStore::open(options.preferencesPath.isEmpty() ? PreferencesStore::defaultPath()
                                                                                : options.preferencesPath);
    app->root = std::make_unique<DesktopAssistantApp>(*app->preferences, host);
    return app;
  } catch (...) {
    CrashLogger::uncaught(std::current_exception());
    return nullptr;
  }
}

}  // namespace velmora
