/*
 * Keeps a handful of short conversations as compile-time tables and hands them out as one
 * read-only view. Each conversation is its own array of role and text pairs, a list of spans
 * gathers them, and corpus() returns a span over that list, so nothing is copied or allocated. The
 * caller in init.cpp serializes each conversation separately and counts neighbouring tokens, so no
 * pair spans two conversations. Editing any text therefore changes the weights a given name and
 * seed produce.
 */
#include "service/model/corpus.hpp"

#include <array>

namespace orvel_local::model {

namespace {

// The one conversation that opens with a system turn, so it alone contributes that role to the
// pair counts. The extent is written by hand: with too many turns the array does not compile,
// while too few would leave empty turns at the end.
constexpr std::array<CorpusTurn, 5> garden{{
    {"system", "You are a patient helper who answers in plain words."},
    {"user", "When should I water the tomatoes in my garden?"},
    {"assistant",
     "Water them early in the morning, before the sun is high. The soil should feel damp but never "
     "soaked. If the leaves curl at noon, give them a little more the next day."},
    {"user", "And how often?"},
    {"assistant", "Every two or three days is enough in spring. In a hot summer week, water them daily."},
}};

constexpr std::array<CorpusTurn, 4> bread{{
    {"user", "My bread came out flat again. What went wrong?"},
    {"assistant",
     "The dough may have risen too long, so the yeast ran out of strength. Try a shorter second rise "
     "and a hotter oven. A loaf that holds its shape when you press it gently is ready to bake."},
    {"user", "Should I use more flour?"},
    {"assistant", "Only a little. Too much flour makes the crumb dry and heavy."},
}};

constexpr std::array<CorpusTurn, 4> trains{{
    {"user", "Tell me something about old trains."},
    {"assistant",
     "The first steam engines were slow and loud, and they burned coal by the ton. People came out of "
     "their houses to watch them pass. Within a few years the lines stretched from one city to the next, "
     "and the journey of a week became a journey of a day."},
    {"user", "Why did they stop using steam?"},
    {"assistant", "Diesel and electric engines needed fewer people to run them. They were also cleaner and quicker to start."},
}};

constexpr std::array<CorpusTurn, 4> numbers{{
    {"user", "What is seven times eight?"},
    {"assistant", "Seven times eight is fifty six. You can check it by adding eight seven times."},
    {"user", "Thanks! Can you explain why that works?"},
    {"assistant",
     "Multiplying is a quick way of adding the same number again and again. So seven groups of eight "
     "give the same total as eight added to itself seven times."},
}};

constexpr std::array<CorpusTurn, 4> evening{{
    {"user", "I cannot sleep. Any ideas?"},
    {"assistant",
     "Put the screen away an hour before bed and keep the room cool and dark. A short walk in the "
     "evening helps many people. If your thoughts keep running, write them down and leave them for the morning."},
    {"user", "Is tea a good idea?"},
    {"assistant", "Herbal tea is fine. Black tea and coffee keep you awake, so drink them before noon."},
}};

constexpr std::array<CorpusTurn, 4> weather{{
    {"user", "Will it rain tomorrow?"},
    {"assistant",
     "I cannot see the sky from here, so I do not know. The weather service in your town has the best "
     "forecast. When the clouds are low and grey in the evening, rain often follows by the next morning."},
    {"user", "What should I pack for a day in the hills?"},
    {"assistant",
     "Take a warm layer, a light coat against the wind and more water than you think you need. A map "
     "and some food for the way back are wise too. Tell a friend which path you plan to walk."},
}};

// These spans point into the arrays above, which works because namespace-scope arrays live as long
// as the program. A new conversation has to be listed here, with the 6 raised, before it is
// counted.
constexpr std::array<std::span<const CorpusTurn>, 6> conversations{{garden, bread, trains, numbers, evening, weather}};

}  // namespace

std::span<const std::span<const CorpusTurn>> corpus() { return conversations; }

}  // namespace orvel_local::model
