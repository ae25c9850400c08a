"""The K influx a tracer (86Rb or 42K) measures, beside OSOR as the programs
define it, at the steady state of the bundled example (docs/model.md).

In the lab the ouabain-sensitive influx is a difference between two
conditions: the influx of control cells less that of cells in ouabain. The
cells' contents have not changed yet when the tracer uptake is measured, but
the potential has: the pump is electrogenic, and without it the cell
depolarises, so every potential-driven influx changes too. The programs'
OSOR compares the pump's K influx with the rest of the K influx at one state.

From a build tree (after ./build.sh example):
    PYTHONPATH=build/release/python /usr/bin/python3 examples/tracer.py
"""

import pathlib

import cellbalance as cb

here = pathlib.Path(__file__).resolve().parent
params = cb.read_data_file(here / "datap1.txt")
steady = cb.steady_state(params)
contents = {name: steady.state[name] for name in ("na", "k", "l", "cl")}

control = cb.fluxes(params, steady.state)
# Ouabain at the same contents: the pump stops, the potential is solved anew.
ouabain = cb.fluxes(params.replace(alpha=0, beta=0), contents)


def k_influx(fluxes):
    return fluxes.influx[fluxes.ions.index("K")]


print(f"steady state of the example: Na {contents['na']:.2f} mM, K {contents['k']:.2f} mM")
print(f"{'K influx by pathway':22}" + "".join(f"{name:>9}" for name in control.pathways))
for label, fluxes in (("control", control), ("ouabain", ouabain)):
    condition = f"{label} (U {fluxes.U * cb.MILLIVOLTS_PER_UNIT:.1f} mV)"
    print(f"{condition:22}" + "".join(f"{value:9.4f}" for value in k_influx(fluxes)))
total_control = k_influx(control).sum()
resistant = k_influx(ouabain).sum()
sensitive = total_control - resistant
print(f"ouabain-sensitive K influx {sensitive:.4f}, ouabain-resistant {resistant:.4f}: "
      f"ratio {sensitive / resistant:.4f}")
print(f"OSOR, the pump's K influx in its Na mode over the K-Cl, Na-K-2Cl, Li-K-2Cl "
      f"and channel K influx at one state: {control.osor:.4f}")
