#pragma once
// The people views: the invite sheet, the join window, the owner-setup window and its button.
// Thin: texts, enabling and sizes come from the people models; these only draw them and hand
// clicks back.
#include "Tolvo_Companion/app/people/invite_sheet.hpp"
#include "Tolvo_Companion/app/people/join_view.hpp"
#include "Tolvo_Companion/app/people/owner_setup_button.hpp"
#include "Tolvo_Companion/app/people/owner_setup_window.hpp"
#include "Tolvo_Companion/app/shell/clipboard.hpp"
