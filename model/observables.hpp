#pragma once
// What a laboratory measures on a cell, each formed from a state through the
// one flux law over any number type, so that the fit's exact derivatives,
// the experiment's CSV columns and the steady state's JSON come from the
// same code:
//   - the state's own values: U_mV, the concentrations na k l cl, VA, z, AV;
//   - V_rel, the volume over the volume at the data set's start;
//   - the amounts per impermeant anion, na_amount ... cl_amount, x * VA
//     (the cell's content per its fixed amount of impermeant anion, as a
//     content per g protein or dry weight is);
//   - the net fluxes jna jk jl jcl; an ion's influx, efflux or net flux
//     through one pathway, ION.PATHWAY.in / .out / .net; and its total over
//     all pathways, ION.in / .out / .net;
//   - OSOR, the pump's K influx in its Na mode over the other K influx;
//   - under a block (constants set or scaled, such as ouabain's beta = alpha
//     = 0) at the same composition: X[block], the value with the block and
//     its own zero-current potential, and X[-block], control minus blocked,
//     what the block removes;
//   - A / B, the ratio of two of these, such as the lab's OSOR
//     K.in[-ouabain] / K.in[ouabain].
// Here the observables and their names; their values in model/observe.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/flux_law.hpp"

namespace cb {

// ------------------------------------------------------------- blocks

// A change of one constant under a block: set to a value, or its value
// where the block acts scaled.
struct BlockChange {
  int field = 0;  // index into kParamFields
  double value = 0.0;
  bool scale = false;
};

struct Block {
  std::string name;
  std::vector<BlockChange> changes;
};

// The classic inhibitors as the model sees them: ouabain stops the pump in
// both modes (beta = alpha = 0), bumetanide the two Na(Li)-K-2Cl carriers
// (inkcc = ilkcc = 0). A fit file or protocol may define others, or these
// again.
std::vector<Block> standard_blocks();

// The constants a block may change: those of the pathways.
bool block_may_change(int field);

template <class T>
BasicModelParams<T> blocked_params(const BasicModelParams<T>& p, const Block& block) {
  BasicModelParams<T> out = p;
  for (const BlockChange& c : block.changes) {
    T BasicModelParams<T>::*field = kParamFields<T>[c.field].field;
    out.*field = c.scale ? out.*field * c.value : T(c.value);
  }
  return out;
}

// ------------------------------------------------------------ observables

enum class Quantity {
  kPotential,
  kConcentration,
  kVolume,  // VA
  kCharge,
  kImpermeant,
  kRelativeVolume,
  kAmount,
  kNet,
  kPathway,
  kTotal,
  kOsor,
  kRatio,
};

enum class BlockUse { kNone, kUnder, kRemoved };

struct Observable {
  Quantity quantity = Quantity::kPotential;
  Ion ion = Ion::kNa;
  Pathway pathway = Pathway::kPumpNa;
  FluxDirection direction = FluxDirection::kNet;
  BlockUse block_use = BlockUse::kNone;
  Block block;
  std::vector<Observable> ratio;  // numerator and denominator, for kRatio
  std::string name;               // as written
};

// The observable a name stands for; nothing with the reason where there is
// none. `blocks` are those the name may refer to.
std::optional<Observable> observable_named(std::string_view name, const std::vector<Block>& blocks,
                                           std::string* why = nullptr);
// The names, for a message that lists them.
std::string observable_names();
// "K.in": an ion's total over all pathways.
std::string total_name(Ion ion, FluxDirection direction);
// NAME[block] under a block, NAME[-block] what it removes, NAME without one.
std::string blocked_name(std::string_view name, std::string_view block, BlockUse use);
// "K.in[-ouabain]/K.in[ouabain]": the K influx a block removes over what it
// leaves, the lab's OSOR where the block is ouabain.
std::string influx_ratio_name(std::string_view block);

// The lab's observables as columns, in their order: V_rel, the amounts,
// each ion's totals, and for each block the potential under it, each ion's
// totals removed by it and left under it, and its K influx ratio.
std::vector<Observable> lab_observables(const std::vector<Block>& blocks);

}  // namespace cb
