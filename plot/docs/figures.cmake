# Makes the figures the documents show from the bundled examples, at print
# size, with this build's programs (cmake -P, called by the docs-figures
# target): -DSOURCE=... -DOUT=... -DSIMULATOR=... -DSTEADY=... -DEXPERIMENT=...
# -DSWEEP=... -DFIT=... -DPLOT=... -DSENSITIVITY=...
set(work ${OUT}/work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
file(GLOB examples ${SOURCE}/examples/*.txt ${SOURCE}/examples/*.toml)
file(COPY ${examples} DESTINATION ${work})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${work} RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: status ${status}\n${errors}")
  endif()
endfunction()

run(${SIMULATOR})
run(${EXPERIMENT} protocol.toml -o course.csv)
run(${EXPERIMENT} protocol.toml --pathways -o pathways.csv)
run(${EXPERIMENT} control.toml -o control.csv)
run(${EXPERIMENT} ouabain.toml -o ouabain.csv)
execute_process(COMMAND ${STEADY} --json datap1.txt WORKING_DIRECTORY ${work}
                OUTPUT_FILE ${work}/steady.json RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cellbalance-steady: status ${status}")
endif()
run(${SWEEP} --steady -q -o beta.csv datap1.txt sweep_beta.txt)
run(${SWEEP} --steady -q -o beta_pk.csv datap1.txt sweep_beta_pk.txt)
run(${FIT} fit.toml --json -q -o fit.json)
run(${SENSITIVITY} --global ranges.toml --json -q -o sensitivity.json)

set(dpi --dpi 150)
run(${PLOT} resp1.txt --size double ${dpi} -o ${OUT}/example-plot.png)
run(${PLOT} course.csv --size double ${dpi} -o ${OUT}/experiment-course.png)
run(${PLOT} fit.json --size double ${dpi} -o ${OUT}/fit-example.png)
run(${PLOT} control.csv ouabain.csv --size single ${dpi} -o ${OUT}/plot-courses.png)
run(${PLOT} pathways.csv --size double --panels potential,fluxes:K.*.in,fluxes:Na.*.out ${dpi}
    -o ${OUT}/plot-pathways.png)
run(${PLOT} steady.json --size double ${dpi} -o ${OUT}/plot-steady.png)
run(${PLOT} beta.csv --size single ${dpi} -o ${OUT}/plot-sweep.png)
run(${PLOT} beta_pk.csv --size single --value na ${dpi} -o ${OUT}/plot-map.png)
run(${PLOT} sensitivity.json --size single ${dpi} -o ${OUT}/sensitivity-example.png)
file(REMOVE_RECURSE ${work})
