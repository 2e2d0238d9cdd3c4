#pragma once
// The desk area's own cards, each following the bridge through the desk's change hook, and the
// colours they draw in.
#include "Tolvo_Companion/app/desk/connections_card.hpp"
#include "Tolvo_Companion/app/desk/desk_theme.hpp"
#include "Tolvo_Companion/app/desk/environments_card.hpp"
#include "Tolvo_Companion/app/desk/folders_card.hpp"
