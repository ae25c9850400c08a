"""A tour of the cellbalance Python package on the bundled example.

From a build tree (after `cmake --workflow --preset test`):

    PYTHONPATH=build/dev/python /usr/bin/python3 examples/tutorial.py [FIGURE.png]

It reads the example data file, runs it as the simulator does, finds its
steady state, runs an ouabain experiment from there, fits the pump and the
K permeability to what a lab would measure, and draws the course with
cellbalance.plot into FIGURE.png (default tutorial.png; skipped with a
message where matplotlib is missing).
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
t, na, k, U_mV = run.t, run.na, run.k, run.U_mV  # None without trajectory=True
assert t is not None and na is not None and k is not None and U_mV is not None
print(f"\n{run.rows_printed} rows printed over {len(t) - 1} steps; "
      f"the last state: Na {na[-1]:.3f}, K {k[-1]:.3f}, U {U_mV[-1]:.2f} mV")
table = run.text.splitlines()
print(table[0])
print(table[1 + run.rows_printed])  # the last row printed

# 2. The steady state, as cellbalance-steady finds it, and its fluxes.
ss = cb.steady_state(params)
assert ss.state is not None  # there is one, else steady_state raises NoSteadyState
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

# 4. A fit: the pump's rate and the K permeability from what a lab measures,
#    the ouabain-sensitive K influx at rest (ouabain removes more than the
#    pump's own influx: the potential changes too) and Na and K after ouabain,
#    here made from the model with 5% standard deviations.
removed = ss.observables["K.in[-ouabain]"]
print(f"\nK influx ouabain removes: {removed:.4f} (the pump's own: "
      f"{ss.influx.K.PUMPN + ss.influx.K.PUMPL:.4f}); lab OSOR {ss.lab_osor:.4f}")
ouabain = here / "ouabain.toml"
after = cb.experiment(ouabain)
times = [30, 60, 120]
rows = [after[after["t"] == t][-1] for t in times]
result = cb.fit({
    "base": params,
    "fit": {"beta": [0.001, 1], "pk": [1e-4, 0.1]},
    "data": [{"condition": "steady", "K.in[-ouabain]": [removed, 0.05 * removed]},
             {"protocol": str(ouabain), "times": times,
              "na": [[r["na"], 0.05 * r["na"]] for r in rows],
              "k": [[r["k"], 0.05 * r["k"]] for r in rows]}],
}, starts=8)
print(f"fit: chi-square {result.chi2:.3g} on {result.dof} degrees of freedom")
for name, p in result.parameters.items():
    low, high = p["ci95"]
    print(f"  {name:5s} {p['value']:.5g}  95% interval [{low:.4g}, {high:.4g}] "
          f"({p['identifiability']}; the base file's {getattr(params, name):g})")

try:
    import matplotlib
except ImportError:
    print("\nmatplotlib is not installed (Debian: python3-matplotlib): no figure")
    sys.exit(0)
matplotlib.use("Agg")
import cellbalance.plot as cbplot  # noqa: E402

# 4. The course as cellbalance-plot draws it, one journal column wide: the
#    potential, Na, K and Cl, the volume relative to the start and the K
#    influx by pathway, the stages named over the top.
axes = cbplot.course(course, size="single", panels=["potential", "ions", "volume",
                                                     "fluxes:K.*.in"])
axes[0].figure.savefig(figure, dpi=200)
print(f"\nfigure: {figure}")
