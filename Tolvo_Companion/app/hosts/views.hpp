#pragma once
// The computers card and its sheets as Qt widgets: thin layouts over the records and sheet
// state of core/hosts, drawn again whenever a model changes.
#include "Tolvo_Companion/app/hosts/add_computer_sheet.hpp"
#include "Tolvo_Companion/app/hosts/hosts_card.hpp"
#include "Tolvo_Companion/app/hosts/setup_sheet.hpp"
#include "Tolvo_Companion/app/hosts/sign_in_sheet.hpp"
#include "Tolvo_Companion/app/hosts/sudo_sheet.hpp"
