"""A tour of the cellbalance Python package on the bundled example.

From a build tree (after `cmake --workflow --preset test`):

    PYTHONPATH=build/dev/python /usr/bin/python3 examples/tutorial.py [FIGURE.png]

It reads the example data file, runs it as the simulator does, finds its
steady state, runs an ouabain experiment from there and draws the course
into FIGURE.png (default tutorial.png; skipped with a message where
matplotlib is missing).
"""

import pathlib
import sys

import cellbalance as cb

here = pathlib.Path(__file__).resolve().parent
figure = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "tutorial.png")

# The values of a data file; change them with replace().
params = cb.read_data_file(here / "datap1.txt")
print(params)
print("with half the pump:", params.replace(beta=params.beta / 2).beta)

# 1. The batch run: result.resp1 is the simulator's resp1.txt byte for byte,
#    result.rows its printed table, and with trajectory=True every step.
run = cb.run(params, trajectory=True)
print(f"\n{run.rows_printed} rows printed over {len(run.t) - 1} steps; "
      f"the last state: Na {run.na[-1]:.3f}, K {run.k[-1]:.3f}, U {run.U_mV[-1]:.2f} mV")
table = run.text.splitlines()
print(table[0])
print(table[1 + run.rows_printed])  # the last row printed

# 2. The steady state, as cellbalance-steady finds it, and its fluxes.
ss = cb.steady_state(params)
print(f"\nsteady state: Na {ss.state.na:.3f}, K {ss.state.k:.3f}, Cl {ss.state.cl:.3f}, "
      f"U {ss.state.U_mV:.2f} mV; stable: {ss.stable}, slowest relaxation {ss.slowest_time:.1f}")
fluxes = cb.fluxes(params, ss)
for pathway, influx in zip(fluxes.pathways, fluxes.influx[fluxes.ions.index("K")]):
    if influx:
        print(f"  K influx through {pathway:8s} {influx:9.5f}")

# 3. Ouabain from the steady state: the pump stopped for 120 time units, then
#    washed out (a scale of 1 gives the base file's constant back).
course = cb.experiment({
    "base": params,
    "start": "steady",
    "stage": [
        {"name": "control", "duration": 20},
        {"name": "ouabain", "duration": 120, "set": {"alpha": 0, "beta": 0}},
        {"name": "washout", "duration": 200, "scale": {"alpha": 1, "beta": 1}},
    ],
}, pathways=True)
last = course[course.in_stage("ouabain")][-1]
print(f"\nafter ouabain: Na {last['na']:.2f}, K {last['k']:.2f}, "
      f"volume x{last['VA'] / course['VA'][0]:.3f}; {len(course)} rows")
pump_k = course["K.PUMPN.in"] + course["K.PUMPL.in"]
print(f"ouabain-sensitive K influx at rest: {pump_k[0]:.4f}")

try:
    import matplotlib
except ImportError:
    print("\nmatplotlib is not installed (Debian: python3-matplotlib): no figure")
    sys.exit(0)
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

t = course["t"]
fig, axes = plt.subplots(3, 1, figsize=(7, 8), sharex=True)
for name, label in (("na", "Na"), ("k", "K"), ("cl", "Cl")):
    axes[0].plot(t, course[name], label=label)
axes[0].set_ylabel("cell concentration")
axes[0].legend()
axes[1].plot(t, course["U_mV"], color="black")
axes[1].set_ylabel("U (mV)")
axes[2].plot(t, course["VA"] / course["VA"][0], color="tab:purple")
axes[2].set_ylabel("relative volume")
axes[2].set_xlabel("t")
for name, start, duration in course.info["stages"]:
    if name == "ouabain":
        for ax in axes:
            ax.axvspan(start, start + duration, color="0.9")
fig.suptitle("Ouabain on the example cell (pump stopped in the grey span)")
fig.tight_layout()
fig.savefig(figure, dpi=100)
print(f"\nfigure: {figure}")
