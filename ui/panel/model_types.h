// The models' enums for QML (AppModel.DriverState.Ready, AccountManager.SignedIn); the objects
// themselves come from C++ and are never created in QML.
#pragma once

#include "account/account_manager.h"
#include "app/app_model.h"

#include <QtQml/qqmlregistration.h>

namespace calmora {

struct AppModelForeign {
    Q_GADGET
    QML_FOREIGN(calmora::AppModel)
    QML_NAMED_ELEMENT(AppModel)
    QML_UNCREATABLE("The application model is created by the application.")
};

struct AccountManagerForeign {
    Q_GADGET
    QML_FOREIGN(calmora::AccountManager)
    QML_NAMED_ELEMENT(AccountManager)
    QML_UNCREATABLE("The account belongs to the application model.")
};

} // namespace calmora
