// A loadable library without the extension factory.
extern "C" int not_a_file_provider_extension() { return 0; }
