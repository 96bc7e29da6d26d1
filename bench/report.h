#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "measure.h"
#include "statistics.h"

// One figure of the table. A limit is what the figure cannot go below; the goal is what it should
// stay at or under (and, with a low end, at or over), and it counts as met only when the whole 95%
// interval is.
struct Figure {
    std::string name;
    std::string unit; // "", "ns", "s", "ms"
    double value = 0; // the median of the rounds
    Interval ci;
    bool hasGoal = false;
    double goal = 0;
    bool hasGoalLow = false;
    double goalLow = 0;
    bool hasLimit = false;
    double limit = 0;
    std::vector<double> rounds;

    // Too few rounds for a 95% interval judge no goal: such a figure neither meets its goal nor misses it.
    bool Judged() const { return ci.level >= 0.95; }
    bool MeetsGoal() const
    {
        return !hasGoal || (Judged() && ci.high <= goal && (!hasGoalLow || ci.low >= goalLow));
    }
};

std::vector<Figure> MakeFigures(const Programs& programs, const Measurements& measured);

// The sides behind the figures, for telling a slow program from a slow machine.
nlohmann::json Sides(const Programs& programs, const Measurements& measured);

void PrintTable(const std::vector<Figure>& figures, const nlohmann::json& sides);

// LeakSanitizer, the floor and the threads of the detector's rounds: how each was measured, or why not.
nlohmann::json PeersJson(const Measurements& measured);
void PrintPeers(const Measurements& measured, const nlohmann::json& sides);

// The file size of each shipped image and of its empty program, and each one's sections: the bytes a
// section uses, the bytes it takes in the file (whole file-alignment blocks), and the bytes of those
// beyond its content that a smaller layout would save (what lies past the last partly used block).
nlohmann::json ImageLayout(const Programs& programs);
void PrintLayout(const nlohmann::json& layout);
nlohmann::json FigureJson(const Figure& figure);
