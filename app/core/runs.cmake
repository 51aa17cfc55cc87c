# The background runs of the application core: the copy, resume and
# production commands, their run tasks, the progress batcher, per-file
# progress and the completion payloads. Included by CMakeLists.txt.
target_sources(vesk_app_core PRIVATE
  active_runs.cc
  allocator_bounds.cc
  copy_command.cc
  copy_results.cc
  copy_task.cc
  file_progress.cc
  production_command.cc
  production_task.cc
  progress_batcher.cc
  run_commands.cc
)
target_link_libraries(vesk_app_core PUBLIC vesk_copier vesk_production vesk_icloudproduction vesk_report vesk_http)

vesk_add_test(app_progress_batcher_test SOURCES progress_batcher_test.cc LIBS vesk_app_testing CONCURRENCY)
vesk_add_test(app_file_progress_test SOURCES file_progress_test.cc LIBS vesk_app_testing)
vesk_add_test(app_copy_results_test SOURCES copy_results_test.cc LIBS vesk_app_testing)
vesk_add_test(app_copy_task_test SOURCES copy_task_test.cc LIBS vesk_app_testing vesk_hasher_testing vesk_loopback_http CONCURRENCY)
vesk_add_test(app_production_task_test
  SOURCES production_task_test.cc
    ${PROJECT_SOURCE_DIR}/vesk-cli/src/icloudproduction/production_test_support.cc
    ${PROJECT_SOURCE_DIR}/vesk-cli/src/icloudproduction/zip_test_tools.cc
  LIBS vesk_app_testing vesk_loopback_http CONCURRENCY)
if(TARGET app_production_task_test)
  target_compile_definitions(app_production_task_test PRIVATE
    VESK_PRODUCTION_TESTDATA="${PROJECT_SOURCE_DIR}/vesk-cli/src/icloudproduction/testdata")
endif()
vesk_add_test(app_run_commands_test SOURCES run_commands_test.cc LIBS vesk_app_testing)
