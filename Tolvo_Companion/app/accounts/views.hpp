#pragma once
// The accounts card and its sheets as Qt widgets: thin layouts over the view records of
// core/accounts/card.hpp, rebuilt whenever the model changes.
#include "Tolvo_Companion/app/accounts/account_detail_sheet.hpp"
#include "Tolvo_Companion/app/accounts/account_key_sheet.hpp"
#include "Tolvo_Companion/app/accounts/accounts_card.hpp"
#include "Tolvo_Companion/app/accounts/add_account_sheet.hpp"
#include "Tolvo_Companion/app/accounts/auto_resume_card.hpp"
#include "Tolvo_Companion/app/accounts/bedrock_settings_sheet.hpp"
#include "Tolvo_Companion/app/accounts/model_field.hpp"
