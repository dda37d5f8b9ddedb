# The Slurm template, rendered with brew as batchtools renders it: valid
# resources give the expected #SBATCH lines, bad ones stop the rendering with
# an error naming the resource, the value and what it takes, before any line
# of the script is written.

slurmTemplate <- function() {
  skip_if_not_installed("brew")
  template <- system.file("templates", "slurm.tmpl", package = "veltrim")
  expect_true(nzchar(template))
  template
}

# Renders the template with the variables batchtools puts in the job
# collection. brew prints an error and returns a try-error rather than
# signalling it; either way the error's message is returned. Parent baseenv():
# the template may rely on base R only.
renderSlurm <- function(template, resources, job.name = "future_lapply-1",
                        log.file = "/scratch/reg/logs/job1a2b.log",
                        uri = "/scratch/reg/jobs/job1a2b.rds") {
  env <- list2env(list(resources = resources, job.name = job.name,
                       log.file = log.file, uri = uri), parent = baseenv())
  out <- tempfile(fileext = ".job")
  on.exit(unlink(out))
  utils::capture.output(type = "message", res <- tryCatch(
    brew::brew(file = template, output = out, envir = env),
    error = function(e) e))
  error <- if (inherits(res, "error")) {
    conditionMessage(res)
  } else if (inherits(res, "try-error")) {
    conditionMessage(attr(res, "condition"))
  }
  lines <- if (file.exists(out)) readLines(out, warn = FALSE) else character()
  list(error = error, lines = lines)
}

test_that("valid resources render the expected #SBATCH lines", {
  template <- slurmTemplate()
  fixed <- c("#SBATCH --job-name=future_lapply-1",
             "#SBATCH --output=/scratch/reg/logs/job1a2b.log",
             "#SBATCH --error=/scratch/reg/logs/job1a2b.log",
             "#SBATCH --nodes=1", "#SBATCH --ntasks=1")
  # Each case: resources, and the #SBATCH lines after the fixed ones.
  cases <- list(
    list(list(), "--cpus-per-task=1"),
    # As tools/slurm-test.R submits.
    list(list(ncpus = 1, walltime = 600), c("--cpus-per-task=1", "--time=10")),
    list(list(ncpus = 1, memory = 4000, walltime = 3600),
         c("--cpus-per-task=1", "--mem-per-cpu=4000", "--time=60")),
    list(list(ncpus = 4L, memory = 2000L, walltime = 90L, partition = "ci"),
         c("--cpus-per-task=4", "--mem-per-cpu=2000", "--time=2", "--partition=ci")),
    list(list(walltime = 1), c("--cpus-per-task=1", "--time=1")),
    # Not 1e+06, which sbatch would not read as minutes.
    list(list(memory = 1e6, walltime = 6e7),
         c("--cpus-per-task=1", "--mem-per-cpu=1000000", "--time=1000000")),
    list(list(ncpus = 2, partition = "gpu_A-100.long"),
         c("--cpus-per-task=2", "--partition=gpu_A-100.long"))
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    r <- renderSlurm(template, case[[1]])
    expect_null(r$error, label = label)
    expect_identical(r$lines[1], "#!/bin/bash", label = label)
    expect_identical(grep("^#SBATCH", r$lines, value = TRUE),
                     c(fixed, paste("#SBATCH", case[[2]])), label = label)
    expect_identical(r$lines[length(r$lines)],
                     "Rscript -e 'batchtools::doJobCollection(\"/scratch/reg/jobs/job1a2b.rds\")'",
                     label = label)
    # Nothing but comments, #SBATCH lines and the one command.
    expect_identical(sum(!grepl("^#", r$lines)), 1L, label = label)
  }
})

test_that("bad resources stop the rendering with a message and leave no script", {
  template <- slurmTemplate()
  mem <- "resources$memory must be a whole number of megabytes per CPU from 1 to 2147483647, not "
  cpu <- "resources$ncpus must be a whole number of CPUs from 1 to 2147483647, not "
  wall <- "resources$walltime must be a whole number of seconds from 1 to 2147483647, not "
  part <- "resources$partition must be a single string of letters, digits and ._- only, not "
  job <- "job.name (the job's or future's label) must be a single string of letters, digits and ._- only, not "
  path <- " must be a single path without control characters or single quotes, not "
  # Each case: the variables to render with (resources, or others replacing
  # the valid defaults), and the whole message expected.
  cases <- list(
    list(list(resources = list(memory = "4G")), paste0(mem, '"4G"')),
    list(list(resources = list(memory = "4000")), paste0(mem, '"4000"')),
    list(list(resources = list(memory = 2.5)), paste0(mem, "2.5")),
    list(list(resources = list(memory = 0)), paste0(mem, "0")),
    list(list(resources = list(memory = -100)), paste0(mem, "-100")),
    list(list(resources = list(memory = NA)), paste0(mem, "NA")),
    list(list(resources = list(memory = NA_real_)), paste0(mem, "NA_real_")),
    list(list(resources = list(memory = 3e9)), paste0(mem, "3e+09")),
    list(list(resources = list(memory = Inf)), paste0(mem, "Inf")),
    list(list(resources = list(memory = TRUE)), paste0(mem, "TRUE")),
    list(list(resources = list(memory = c(1000, 2000))), paste0(mem, "c(1000, 2000)")),
    list(list(resources = list(memory = numeric())), paste0(mem, "numeric(0)")),
    list(list(resources = list(ncpus = "two")), paste0(cpu, '"two"')),
    list(list(resources = list(ncpus = 1.5)), paste0(cpu, "1.5")),
    list(list(resources = list(ncpus = 0L)), paste0(cpu, "0L")),
    list(list(resources = list(ncpus = NA_integer_)), paste0(cpu, "NA_integer_")),
    list(list(resources = list(ncpus = list(2))), paste0(cpu, "list(2)")),
    list(list(resources = list(ncpus = 1, walltime = "1h")), paste0(wall, '"1h"')),
    list(list(resources = list(walltime = 59.5)), paste0(wall, "59.5")),
    list(list(resources = list(walltime = 0)), paste0(wall, "0")),
    list(list(resources = list(walltime = -3600)), paste0(wall, "-3600")),
    list(list(resources = list(walltime = NaN)), paste0(wall, "NaN")),
    list(list(resources = list(partition = "ci\nrm -rf ~")), paste0(part, '"ci\\nrm -rf ~"')),
    # A final newline: a trap for patterns anchored with $.
    list(list(resources = list(partition = "ci\n")), paste0(part, '"ci\\n"')),
    list(list(resources = list(partition = "ci\r")), paste0(part, '"ci\\r"')),
    list(list(resources = list(partition = "ci debug")), paste0(part, '"ci debug"')),
    list(list(resources = list(partition = "ci;id")), paste0(part, '"ci;id"')),
    list(list(resources = list(partition = "ci'x")), paste0(part, '"ci\'x"')),
    list(list(resources = list(partition = "ci,gpu")), paste0(part, '"ci,gpu"')),
    list(list(resources = list(partition = "")), paste0(part, '""')),
    list(list(resources = list(partition = NA_character_)), paste0(part, "NA_character_")),
    list(list(resources = list(partition = c("ci", "gpu"))), paste0(part, 'c("ci", "gpu")')),
    list(list(resources = list(partition = 1)), paste0(part, "1")),
    # Deparsed as the locale shows it.
    list(list(resources = list(partition = "gp\u00fc")), paste0(part, deparse("gp\u00fc"))),
    list(list(resources = list(), job.name = "my job"), paste0(job, '"my job"')),
    list(list(resources = list(), job.name = "a\n#SBATCH --mem=1"),
         paste0(job, '"a\\n#SBATCH --mem=1"')),
    list(list(resources = list(), log.file = "/tmp/a\nid.log"),
         paste0("log.file", path, '"/tmp/a\\nid.log"')),
    list(list(resources = list(), uri = "/tmp/x');system('id')#.rds"),
         paste0("uri", path, '"/tmp/x\');system(\'id\')#.rds"'))
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    r <- do.call(renderSlurm, c(list(template), case[[1]]))
    expect_identical(r$error, case[[2]], label = label)
    expect_identical(r$lines, character(), label = label)
  }
})
