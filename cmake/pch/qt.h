// Qt Core, QCoro and JSON: what the app's sources and their tests nearly all include.
#pragma once
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>
